#include "docstore/planner.h"

#include "docstore/query/compare.h"

namespace docstore {

using core::Document;
using core::Value;

namespace {

bool is_operator_doc(const Value& v) {
  return v.is_document() && !v.as_document().empty() && !v.as_document().begin()->first.empty() &&
         v.as_document().begin()->first[0] == '$';
}

// An operand an index lookup answers exactly as the matcher does. Arrays and documents compare
// whole as well as by element, regexes match rather than compare, and MinKey/MaxKey bounds
// reach across types: those stay with the matcher.
bool key_operand(const Value& v) {
  if (v.is_array() || v.is_document()) return false;
  if (v.is_opaque()) return !query::is_regex(v) && !query::is_min_key(v) && !query::is_max_key(v);
  return true;
}

void add_field(const std::string& path, const Value& val, int field, KeyPreds& out, bool& whole) {
  if (!is_operator_doc(val)) {
    if (query::is_regex(val) || !key_operand(val)) {
      whole = false;
      return;
    }
    out.preds.push_back({path, KeyPred::Op::kEq, {val}, std::nullopt, std::nullopt, false, false, field});
    return;
  }
  std::vector<std::pair<const Value*, bool>> lows, highs;
  for (const auto& [op, arg] : val.as_document()) {
    if (op == "$eq" && key_operand(arg)) {
      out.preds.push_back({path, KeyPred::Op::kEq, {arg}, std::nullopt, std::nullopt, false, false, field});
    } else if (op == "$in" && arg.is_array()) {
      bool ok = true;
      for (const Value& e : arg.as_array()) ok = ok && key_operand(e);
      if (!ok) {
        whole = false;
        continue;
      }
      out.preds.push_back({path, KeyPred::Op::kIn, arg.as_array(), std::nullopt, std::nullopt, false, false, field});
    } else if ((op == "$gt" || op == "$gte") && key_operand(arg)) {
      lows.emplace_back(&arg, op == "$gte");
    } else if ((op == "$lt" || op == "$lte") && key_operand(arg)) {
      highs.emplace_back(&arg, op == "$lte");
    } else {
      whole = false;
    }
  }
  // One range per pair of bounds of one type rank; any other bound is a range of its own (the
  // conjunction of them is what the matcher applies, and so is the intersection of the ranges).
  size_t pairs = 0;
  while (pairs < lows.size() && pairs < highs.size() &&
         query::canonical_rank(*lows[pairs].first) == query::canonical_rank(*highs[pairs].first)) {
    KeyPred p{
        path, KeyPred::Op::kRange, {}, *lows[pairs].first, *highs[pairs].first, lows[pairs].second, highs[pairs].second,
        field};
    out.preds.push_back(std::move(p));
    ++pairs;
  }
  for (size_t i = pairs; i < lows.size(); ++i)
    out.preds.push_back({path, KeyPred::Op::kRange, {}, *lows[i].first, std::nullopt, lows[i].second, false, field});
  for (size_t i = pairs; i < highs.size(); ++i)
    out.preds.push_back({path, KeyPred::Op::kRange, {}, std::nullopt, *highs[i].first, false, highs[i].second, field});
}

void add_doc(const Document& filter, bool top, KeyPreds& out) {
  int i = 0;
  for (const auto& [key, val] : filter) {
    bool whole = true;
    if (!key.empty() && key[0] == '$') {
      whole = false;
      if (key == "$and" && val.is_array())
        for (const Value& e : val.as_array())
          if (e.is_document()) add_doc(e.as_document(), false, out);
    } else {
      add_field(key, val, top ? i : -1, out, whole);
    }
    if (top) out.whole.push_back(whole);
    ++i;
  }
}

}  // namespace

bool KeyPreds::has_equality() const {
  for (const auto& p : preds)
    if (p.op != KeyPred::Op::kRange) return true;
  return false;
}

bool KeyPreds::all_whole() const {
  for (bool w : whole)
    if (!w) return false;
  return true;
}

KeyPreds key_preds(const Document& filter) {
  KeyPreds out;
  add_doc(filter, true, out);
  return out;
}

std::optional<Document> residual_filter(const Document& filter, const KeyPreds& kp, const std::vector<bool>& exact) {
  std::vector<int> state(filter.size(), 0);  // 0: no predicate, 1: all exact, -1: one is not
  for (size_t i = 0; i < kp.preds.size(); ++i) {
    int f = kp.preds[i].field;
    if (f < 0) continue;
    bool ok = i < exact.size() && exact[i];
    if (!ok) state[f] = -1;
    else if (state[f] == 0) state[f] = 1;
  }
  bool any = false;
  for (size_t f = 0; f < state.size(); ++f) {
    if (state[f] == 1 && kp.whole[f]) any = true;
    else state[f] = 0;
  }
  if (!any) return std::nullopt;
  Document rest;
  size_t f = 0;
  for (const auto& [key, val] : filter) {
    if (state[f] != 1) rest.append(key, val);
    ++f;
  }
  return rest;
}

}  // namespace docstore
