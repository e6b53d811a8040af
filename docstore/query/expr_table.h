#pragma once
// The expression table the operator families' tests share: an expression evaluated on a document
// (at 2024-03-05T20:00:00Z, with $$CurrentDay "Tuesday") gives a value, nothing, or an error code.
// The test itself is in expression_test.cpp; each family's file adds its cases.
#include <gtest/gtest.h>

#include <ostream>

#include "docstore/query/expression.h"
#include "docstore/query/test_util.h"

namespace docstore::query::testing_util {

struct ExprRow {
  const char* expr;
  const char* doc;
  const char* result;  // a JSON value (type checked), "missing", or "" with code
  int code = 0;
};

inline std::ostream& operator<<(std::ostream& o, const ExprRow& r) { return o << r.expr << " | " << r.doc; }

class ExprTable : public ::testing::TestWithParam<ExprRow> {};

}  // namespace docstore::query::testing_util
