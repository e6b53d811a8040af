#pragma once
// What an index can answer of a query filter: the top-level conjuncts on one path that are an
// equality, an $in list or a range ($gt/$gte/$lt/$lte), and the filter left to evaluate once the
// conjuncts an index answered exactly are taken out.
//
// Only operands whose index lookup follows the matcher's rules exactly are taken: scalars
// (numbers, strings, dates, ObjectIds, bools, null, ...), never arrays, documents, regexes or
// MinKey/MaxKey. Everything else stays with the matcher.
#include <optional>
#include <string>
#include <vector>

#include "core/value/value.h"

namespace docstore {

struct KeyPred {
  enum class Op { kEq, kIn, kRange };
  std::string path;  // dotted as written
  Op op = Op::kEq;
  std::vector<core::Value> values;    // kEq: the one value; kIn: the listed values
  std::optional<core::Value> lo, hi;  // kRange: at least one bound, both of one type rank
  bool lo_incl = false, hi_incl = false;
  int field = -1;  // the top-level filter field it comes from (-1: inside a top-level $and)
};

struct KeyPreds {
  std::vector<KeyPred> preds;
  // Per top-level filter field: every operator of it is among preds (so it can be dropped once
  // they are all answered exactly).
  std::vector<bool> whole;
  bool has_equality() const;
  // Every top-level field is wholly among preds: exact answers to all of them answer the filter.
  bool all_whole() const;
};

KeyPreds key_preds(const core::Document& filter);

// The filter without the top-level fields whose predicates an index answered exactly
// (exact[i] for preds[i]); nullopt when no field could be dropped.
std::optional<core::Document> residual_filter(const core::Document& filter, const KeyPreds& kp,
                                              const std::vector<bool>& exact);

}  // namespace docstore
