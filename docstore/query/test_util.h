#pragma once
// Helpers for the query engine's unit tables: documents and values written as Extended JSON.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/error.h"

namespace docstore::query::testing_util {

// libbson reads {"$regex": .., "$options": ..} as a legacy regex literal; filters need the
// operator document (and {"$type": ..} as legacy binary), so those keys are parsed under other names and renamed back.
inline void rename_regex_keys(core::Value& v);
inline void rename_regex_keys(core::Document& d) {
  core::Document out;
  for (auto& [k, v] : d) {
    rename_regex_keys(v);
    out.append(k == "__regex" ? "$regex" : k == "__options" ? "$options" : k == "__type" ? "$type" : k, std::move(v));
  }
  d = std::move(out);
}
inline void rename_regex_keys(core::Value& v) {
  if (v.is_document()) rename_regex_keys(v.as_document());
  if (v.is_array())
    for (auto& e : v.as_array()) rename_regex_keys(e);
}
inline std::string protect(std::string s) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"\"$regex\"", "\"__regex\""},
                          {"\"$options\"", "\"__options\""},
                          {"\"$type\"", "\"__type\""}}) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
  }
  return s;
}
inline core::Document D(const std::string& json) {
  core::Document d = core::from_json(protect(json));
  rename_regex_keys(d);
  return d;
}
inline core::Value V(const std::string& json) { return D("{\"v\": " + json + "}").at("v"); }
inline std::string J(const core::Document& d) { return core::to_canonical_json(d); }
inline std::string JV(const core::Value& v) { return core::to_canonical_json(core::Document{{"v", v}}); }

// Documents written as a JSON array, and a list of documents as canonical JSON.
inline std::vector<core::Document> docs(const std::string& json_array) {
  std::vector<core::Document> out;
  const core::Value arr = V(json_array);
  for (auto& v : arr.as_array()) out.push_back(v.as_document());
  return out;
}
inline std::string J(const std::vector<core::Document>& ds) {
  std::string s = "[";
  for (auto& d : ds) s += core::to_canonical_json(d) + ",";
  return s + "]";
}

// Runs f and returns the query Error code it throws (0 when it does not throw).
template <typename F>
int error_code(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code;
  }
  return 0;
}

}  // namespace docstore::query::testing_util
