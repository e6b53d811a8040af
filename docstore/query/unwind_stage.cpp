// $unwind and the path helpers other stages share.
#include "docstore/query/stage.h"

namespace docstore::query::stages {

// ---- $unwind ---------------------------------------------------------------------------------------

void set_path(Document& d, const std::vector<std::string>& path, size_t i, Value v) {
  // The last name takes the value. Any earlier name that is missing or holds something other than
  // a document is overwritten with an empty document first, so setting a.b on {"a": 5} gives {"a":
  // {"b": v}}.
  if (i + 1 == path.size()) {
    d.set(path[i], std::move(v));
    return;
  }
  Value* c = d.get(path[i]);
  if (!c || !c->is_document()) {
    d.set(path[i], Value(Document{}));
    // Looked up again because the pointer from before the set may be null or refer to the replaced
    // value.
    c = d.get(path[i]);
  }
  set_path(c->as_document(), path, i + 1, std::move(v));
}

// Removes the last name of the path and leaves its parents, even when they end up empty. A missing
// name or a non-document on the way ends the search with nothing erased.
void erase_path(Document& d, const std::vector<std::string>& path, size_t i) {
  if (i + 1 == path.size()) {
    d.erase(path[i]);
    return;
  }
  Value* c = d.get(path[i]);
  if (c && c->is_document()) erase_path(c->as_document(), path, i + 1);
}

// Returns a pointer into d, or null when a name is missing, a non-document stands in the way or
// the path is empty. Arrays are not looked into, so a.b finds nothing in {"a": [{"b": 1}]}.
const Value* doc_get_path(const Document& d, const std::vector<std::string>& path) {
  const Document* cur = &d;
  for (size_t i = 0; i < path.size(); ++i) {
    const Value* v = cur->get(path[i]);
    if (!v) return nullptr;
    if (i + 1 == path.size()) return v;
    if (!v->is_document()) return nullptr;
    cur = &v->as_document();
  }
  return nullptr;
}

// For writing: each sub-document on the way that other values share is copied first, so the
// write reaches this document only.
Value* doc_get_path(Document& d, const std::vector<std::string>& path) {
  Document* cur = &d;
  for (size_t i = 0; i < path.size(); ++i) {
    Value* v = cur->get(path[i]);
    if (!v) return nullptr;
    if (i + 1 == path.size()) return v;
    if (!v->is_document()) return nullptr;
    cur = &v->as_document();
  }
  return nullptr;
}

// Turns "$a.b" into {"a", "b"}. The size check refuses a lone "$", which would leave no name to
// split.
std::vector<std::string> field_path_arg(const Value& v, const std::string& stage) {
  if (!v.is_string() || v.as_string().size() < 2 || v.as_string()[0] != '$')
    fail(28818, stage + " path must be specified as a string prefixed with '$'");
  return split_path(v.as_string().substr(1));
}

struct UnwindStage : Stage {
  std::vector<std::string> path;
  std::vector<std::string> index_path;
  bool preserve = false;
  // A plain string gives the path and leaves both options at their defaults. In the document form
  // the options come in any order, so a missing path shows only after the loop.
  explicit UnwindStage(const Value& v) {
    if (v.is_string()) {
      path = field_path_arg(v, "$unwind");
      return;
    }
    if (!v.is_document()) fail(15981, "expected either a string or an object as specification for $unwind stage");
    for (auto& [k, x] : v.as_document()) {
      if (k == "path") {
        path = field_path_arg(x, "$unwind");
      } else if (k == "preserveNullAndEmptyArrays") {
        if (!x.is_bool()) fail(28809, "expected a boolean for the preserveNullAndEmptyArrays option to $unwind stage");
        preserve = x.as_bool();
      } else if (k == "includeArrayIndex") {
        if (!x.is_string() || x.as_string().empty() || x.as_string()[0] == '$')
          fail(28810, "expected a non-empty string for the includeArrayIndex option to $unwind stage");
        index_path = split_path(x.as_string());
      } else {
        fail(28811, "unrecognized option to $unwind stage: " + k);
      }
    }
    if (path.empty()) fail(28812, "no path specified to $unwind stage");
  }
  // First where each document's outputs go, then the outputs built on helper threads, a
  // document at a time: the array leaves its document (so that the copies do not each carry
  // it) and each element goes into a copy of the document, the last one into the document.
  void run(Docs& docs, const EvalEnv& env) const override {
    enum : char { kDrop, kAsIs, kEmpty, kElements };
    std::vector<char> kind(docs.size(), kDrop);
    // Running sums: documents yielding 3, 0 and 2 outputs give 0, 3, 3, 5, and the final entry is
    // the total.
    std::vector<size_t> at(docs.size() + 1, 0);  // first output of each document
    DeadlineTicker ticker(&env);
    for (size_t k = 0; k < docs.size(); ++k) {
      ticker.tick();
      // as_const picks the read-only overload; the writing one would copy sub-documents that other
      // values share, just to look.
      const Value* v = doc_get_path(std::as_const(docs[k]), path);
      size_t n = 0;
      if (v && v->is_array()) {
        if (!v->as_array().empty()) {
          kind[k] = kElements;
          n = v->as_array().size();
        } else if (preserve) {
          kind[k] = kEmpty;
          n = 1;
        }
      } else if (preserve || (v && !v->is_null() && !is_undefined(*v))) {
        kind[k] = kAsIs;
        n = 1;
      }
      at[k + 1] = at[k] + n;
    }
    // Sized in full before the parallel part, so a range of documents writes to output slots no
    // other range touches, and the order does not depend on scheduling.
    Docs out(at.back());
    adaptive_for(docs.size(), [&](size_t b, size_t e) {
      env.check_deadline();
      DeadlineTicker t(&env);
      for (size_t k = b; k < e; ++k) {
        Document& d = docs[k];
        if (kind[k] == kAsIs || kind[k] == kEmpty) {
          // An empty array that is preserved loses its field, while null, missing and scalar
          // values stay as they are; these outputs get a null index.
          if (kind[k] == kEmpty) erase_path(d, path, 0);
          if (!index_path.empty()) set_path(d, index_path, 0, Value(nullptr));
          out[at[k]] = std::move(d);
        } else if (kind[k] == kElements) {
          Array elems = std::move(doc_get_path(d, path)->as_array());
          for (size_t i = 0; i < elems.size(); ++i) {
            t.tick();
            // Only the last element may take d itself, since d is moved from afterwards and the
            // earlier elements still copy it.
            Document c = i + 1 == elems.size() ? std::move(d) : d;
            set_path(c, path, 0, std::move(elems[i]));
            // Written after the element, so if both paths name the same field the index is what
            // remains.
            if (!index_path.empty()) set_path(c, index_path, 0, Value(static_cast<int64_t>(i)));
            out[at[k] + i] = std::move(c);
          }
        }
      }
    });
    docs = std::move(out);
  }
};

StagePtr make_unwind_stage(const Value& v) { return std::make_shared<UnwindStage>(v); }

}  // namespace docstore::query::stages
