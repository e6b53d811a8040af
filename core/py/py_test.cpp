#include "core/py/py.h"

#include <gtest/gtest.h>

TEST(Py, Builds) { EXPECT_EQ(core::py::repr_float(25000.0), "25000.0"); }
