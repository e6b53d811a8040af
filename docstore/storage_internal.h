#pragma once
// What the storage files share: the journal's record kinds and their encoding, and the index
// upkeep helpers a collection's writes use. Internal to docstore_server.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "docstore/journal.h"
#include "docstore/query/compare.h"
#include "docstore/query/matcher.h"
#include "docstore/storage.h"

namespace docstore::storage_detail {

inline constexpr uint8_t kRecWrite = 1, kRecCreate = 2, kRecDrop = 3, kRecDropDb = 4, kRecIndexes = 5, kRecRename = 6,
                         kRecEnd = 0xFF;
inline constexpr char kCkptMagic[8] = {'D', 'S', 'C', 'K', 'P', 'T', '0', '1'};

inline std::string encode_create(const std::string& db, const std::string& name, CollKind kind,
                                 const core::Document& options) {
  std::string s;
  put_u8(s, kRecCreate);
  put_str(s, db);
  put_str(s, name);
  put_u8(s, static_cast<uint8_t>(kind));
  put_str(s, core::to_bson_bytes(options));
  return s;
}

inline std::string encode_indexes(const Collection& c) {
  std::string s;
  put_u8(s, kRecIndexes);
  put_str(s, c.db);
  put_str(s, c.name);
  core::Array specs;
  for (const auto& ix : c.indexes()) specs.push_back(core::Value(ix.desc));
  core::Document d;
  d.append("indexes", std::move(specs));
  put_str(s, core::to_bson_bytes(d));
  return s;
}

inline std::string encode_rename(const std::string& db, const std::string& name, const std::string& to_db,
                                 const std::string& to_name) {
  std::string s;
  put_u8(s, kRecRename);
  put_str(s, db);
  put_str(s, name);
  put_str(s, to_db);
  put_str(s, to_name);
  return s;
}

inline std::string encode_drop(const std::string& db, const std::string& name) {
  std::string s;
  put_u8(s, kRecDrop);
  put_str(s, db);
  put_str(s, name);
  return s;
}

// The top-level fields of d that the unique indexes read (all of d when a partial index's filter
// must see it): index upkeep parses these rather than the whole stored document.
inline core::Document unique_fields(const std::vector<IndexSpec>& ixs, const StoredDoc& d) {
  core::Document out;
  for (const auto& ix : ixs) {
    if (!ix.unique) continue;
    if (ix.partial) return d.doc();
    for (const auto& [field, dir] : ix.key) {
      size_t dot = field.find('.');
      for (const std::string& name : {field.substr(0, dot), field})
        if (!out.get(name))
          if (auto v = d.get(name)) out.append(name, std::move(*v));
      (void)dir;
    }
  }
  return out;
}

// The keys of a document under a path as a filter on it sees them: each value the path reaches,
// each element of an array value, null for a missing end. Arrays and documents themselves are
// left out: only scalar operands are looked up. Sorted, distinct; *multi when the document has
// more than one value there (or an array).
// Only the path's first field is parsed out of the document's bytes.
inline std::vector<core::Value> doc_keys(const StoredDoc& doc, const std::vector<std::string>& parts, bool* multi) {
  std::vector<core::Value> out;
  size_t reached = 0;
  auto visit = [&](const core::Value* v) {
    ++reached;
    if (!v) {
      out.emplace_back();
    } else if (v->is_array()) {
      *multi = true;
      for (const core::Value& e : v->as_array())
        if (!e.is_array() && !e.is_document()) out.push_back(e);
    } else if (!v->is_document()) {
      out.push_back(*v);
    }
    return false;
  };
  std::optional<core::Value> top = doc.get(parts.front());
  if (!top || parts.size() == 1) {
    visit(top ? &*top : nullptr);
  } else {
    static thread_local std::vector<std::string> rest;
    rest.assign(parts.begin() + 1, parts.end());
    query::for_each_path_value(*top, rest, visit);
  }
  if (reached > 1) *multi = true;
  if (out.size() > 1) {
    std::sort(out.begin(), out.end(),
              [](const core::Value& x, const core::Value& y) { return query::compare_values(x, y) < 0; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const core::Value& x, const core::Value& y) { return query::values_equal(x, y); }),
              out.end());
  }
  return out;
}

inline void add_slot(std::vector<uint32_t>& v, uint32_t slot) {
  if (v.empty() || v.back() < slot) {
    v.push_back(slot);
  } else {
    auto at = std::lower_bound(v.begin(), v.end(), slot);
    if (at == v.end() || *at != slot) v.insert(at, slot);
  }
}

}  // namespace docstore::storage_detail
