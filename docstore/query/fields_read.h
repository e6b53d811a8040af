#pragma once
// What a pipeline reads of its input documents, and the room its stages add to them.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docstore/query/stage.h"

namespace docstore::query::stages {

// How many top-level fields the stages may add to a document before one builds new documents
// (at most 16): a copy made with that much room is not moved again as they are added.
inline size_t fields_added(const Array& stages) {
  size_t n = 0;
  for (const Value& st : stages) {
    if (!st.is_document() || st.as_document().size() != 1) break;
    const auto& [name, arg] = *st.as_document().begin();
    if ((name == "$addFields" || name == "$set") && arg.is_document()) n += arg.as_document().size();
    else if (name == "$lookup" || name == "$unwind") n += 1;
    else if (name != "$match" && name != "$sort" && name != "$skip" && name != "$limit" && name != "$unset") break;
  }
  return std::min<size_t>(n, 16);
}

inline Document copy_with_room(const Document& d, size_t room) {
  if (room == 0) return d;
  Document c;
  c.reserve(d.size() + room);
  for (const auto& [k, v] : d) c.append(k, v);
  return c;
}

// The top-level fields of its input documents a pipeline can observe, gathered generously
// (every "$name" text, every field a stage names); `all` once it may see any other field.
struct FieldsRead {
  std::vector<std::string> fields;
  bool all = false;

  void add(std::string_view path) {
    std::string top(path.substr(0, path.find('.')));
    if (std::find(fields.begin(), fields.end(), top) == fields.end()) fields.push_back(std::move(top));
  }
  // An expression (or any part of a stage's arguments holding expressions).
  void expr(const Value& v) {
    if (all) return;
    if (v.is_string()) {
      const std::string& t = v.as_string();
      if (t.rfind("$$", 0) == 0) {
        // The whole document, or a variable that may have been bound to it.
        if (t.rfind("$$ROOT", 0) == 0 || t.rfind("$$CURRENT", 0) == 0) all = true;
      } else if (t.size() > 1 && t[0] == '$') {
        add(std::string_view(t).substr(1));
      } else if (t == "CURRENT" || t == "ROOT") {
        all = true;  // $map/$filter `as` naming CURRENT
      }
    } else if (v.is_array()) {
      for (const Value& e : v.as_array()) expr(e);
    } else if (v.is_document()) {
      for (const auto& [k, e] : v.as_document()) {
        // Operators that read the current document without naming a field, and $let rebinding it.
        if (k == "$getField" || k == "$setField" || k == "$unsetField" || k == "$function" || k == "$accumulator" ||
            k == "CURRENT" || k == "ROOT")
          all = true;
        expr(e);
      }
    }
  }
  // A query filter: its field names, and the expressions of $expr.
  void filter(const Document& f) {
    for (const auto& [k, v] : f) {
      if (all) return;
      if (k == "$expr") {
        expr(v);
      } else if (k == "$and" || k == "$or" || k == "$nor") {
        if (!v.is_array()) {
          all = true;
          return;
        }
        for (const Value& e : v.as_array()) {
          if (!e.is_document()) {
            all = true;
            return;
          }
          filter(e.as_document());
        }
      } else if (k == "$comment") {
      } else if (!k.empty() && k[0] == '$') {
        all = true;  // $where, $text, $jsonSchema ...
      } else {
        add(k);
      }
    }
  }
  // A $project document that keeps the rest of the document ({a: 0, "b.c": false}).
  static bool excludes(const Document& desc) {
    for (const auto& [k, v] : desc) {
      if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') {
        if (!excludes(v.as_document())) return false;
      } else if (!((v.is_bool() && !v.as_bool()) || (v.is_number() && v.number() == 0))) {
        return false;
      }
    }
    return true;
  }

  // Over a whole pipeline: nullopt when it may observe fields beyond those listed (it outputs
  // whole documents, reads $$ROOT, or holds a stage not looked into).
  static std::optional<std::vector<std::string>> of(const Array& stages) {
    FieldsRead r;
    for (const Value& st : stages) {
      if (!st.is_document() || st.as_document().size() != 1) return std::nullopt;
      const auto& [name, arg] = *st.as_document().begin();
      bool ends = false;  // later stages see only what this one builds
      if (name == "$match") {
        if (!arg.is_document()) return std::nullopt;
        r.filter(arg.as_document());
      } else if (name == "$addFields" || name == "$set") {
        if (!arg.is_document()) return std::nullopt;
        for (const auto& [k, v] : arg.as_document()) {
          r.add(k);  // where an existing field stands decides where it stays
          r.expr(v);
        }
      } else if (name == "$project") {
        if (!arg.is_document()) return std::nullopt;
        r.add("_id");
        for (const auto& [k, v] : arg.as_document()) {
          r.add(k);
          r.expr(v);
        }
        ends = !excludes(arg.as_document());
      } else if (name == "$unset") {
        r.expr(arg);
        if (arg.is_string()) r.add(arg.as_string());
        if (arg.is_array())
          for (const Value& e : arg.as_array())
            if (e.is_string()) r.add(e.as_string());
      } else if (name == "$group" || name == "$sortByCount" || name == "$bucket" || name == "$replaceRoot" ||
                 name == "$replaceWith") {
        r.expr(arg);
        ends = true;
      } else if (name == "$count") {
        ends = true;
      } else if (name == "$sort") {
        if (!arg.is_document()) return std::nullopt;
        for (const auto& [k, v] : arg.as_document()) r.add(k);
      } else if (name == "$skip" || name == "$limit") {
      } else if (name == "$unwind") {
        if (arg.is_string()) {
          r.expr(arg);
        } else if (arg.is_document()) {
          for (const auto& [k, v] : arg.as_document()) {
            if (k == "path") r.expr(v);
            if (k == "includeArrayIndex" && v.is_string()) r.add(v.as_string());
          }
        } else {
          return std::nullopt;
        }
      } else if (name == "$lookup") {
        // Its own pipeline reads other documents; this one gives it localField and `let`.
        if (!arg.is_document()) return std::nullopt;
        for (const auto& [k, v] : arg.as_document()) {
          if ((k == "localField" || k == "as") && v.is_string()) r.add(v.as_string());
          if (k == "let") r.expr(v);
        }
      } else {
        return std::nullopt;
      }
      if (r.all) return std::nullopt;
      if (ends) return r.fields;
    }
    return std::nullopt;  // whole documents come out
  }
};

}  // namespace docstore::query::stages
