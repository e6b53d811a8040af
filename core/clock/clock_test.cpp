#include "core/clock/clock.h"

#include <gtest/gtest.h>

namespace cc = core::clock;

TEST(Clock, Builds) { EXPECT_EQ(cc::to_india(core::DateTime{0}).hour, 5); }
