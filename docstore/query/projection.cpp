#include "docstore/query/projection.h"

#include "docstore/query/compare.h"
#include "docstore/query/error.h"
#include "docstore/query/expression.h"
#include "docstore/query/matcher.h"

namespace docstore::query {

using core::Array;
using core::Document;
using core::Value;

namespace detail {

struct ProjNode {
  enum Kind { Tree, Include, Exclude, Computed, Slice } kind = Tree;
  std::vector<std::pair<std::string, std::unique_ptr<ProjNode>>> kids;
  Expression expr;
  int64_t skip = 0, limit = 0;
  bool has_skip = false;

  ProjNode* child(const std::string& k) {
    for (auto& [n, c] : kids)
      if (n == k) return c.get();
    return nullptr;
  }
  const ProjNode* child(const std::string& k) const {
    for (auto& [n, c] : kids)
      if (n == k) return c.get();
    return nullptr;
  }
};

}  // namespace detail

using detail::ProjNode;

namespace {

bool is_flag(const Value& v) { return v.is_number() || v.is_bool(); }

void insert_path(ProjNode& root, const std::string& dotted, std::unique_ptr<ProjNode> leaf) {
  auto parts = split_path(dotted);
  ProjNode* cur = &root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) throw Error(codes::BadValue, "FieldPath field names may not be empty strings.");
    ProjNode* c = cur->child(parts[i]);
    if (i + 1 == parts.size()) {
      if (c) throw Error(31250, "Path collision at " + dotted);
      cur->kids.emplace_back(parts[i], std::move(leaf));
      return;
    }
    if (c && c->kind != ProjNode::Tree) throw Error(31249, "Path collision at " + dotted);
    if (!c) {
      cur->kids.emplace_back(parts[i], std::make_unique<ProjNode>());
      c = cur->kids.back().second.get();
    }
    cur = c;
  }
}

void build(ProjNode& root, const Document& spec, const std::string& prefix, int& mode, bool top) {
  // mode: 0 unknown, 1 inclusion, -1 exclusion (the _id flag alone does not decide it)
  for (auto& [k, v] : spec) {
    if (k.empty()) throw Error(codes::BadValue, "field names may not be empty");
    if (k[0] == '$') throw Error(codes::BadValue, "FieldPath field names may not start with '$'");
    if (k.find(".$") != std::string::npos || (k.size() >= 2 && k.substr(k.size() - 2) == ".$"))
      throw Error(codes::BadValue, "the positional projection operator is not supported");
    std::string path = prefix.empty() ? k : prefix + "." + k;
    bool is_id = top && k == "_id";
    auto leaf = std::make_unique<ProjNode>();
    if (is_flag(v)) {
      bool inc = v.is_bool() ? v.as_bool() : v.number() != 0;
      leaf->kind = inc ? ProjNode::Include : ProjNode::Exclude;
      if (!is_id) {
        int m = inc ? 1 : -1;
        if (mode && mode != m)
          throw Error(codes::ProjectionMixing, inc ? "Cannot do inclusion on field " + path + " in exclusion projection"
                                                   : "Cannot do exclusion on field " + path + " in inclusion projection");
        mode = m;
      }
    } else if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first == "$slice" &&
               v.as_document().size() == 1) {
      const Value& s = v.as_document().begin()->second;
      leaf->kind = ProjNode::Slice;
      if (s.is_number()) {
        leaf->limit = as_int(s);
      } else if (s.is_array() && s.as_array().size() == 2 && s.as_array()[0].is_number() && s.as_array()[1].is_number()) {
        leaf->has_skip = true;
        leaf->skip = as_int(s.as_array()[0]);
        leaf->limit = as_int(s.as_array()[1]);
        if (leaf->limit <= 0) throw Error(28724, "$slice limit must be positive");
      } else {
        throw Error(28667, "$slice takes a number or an array of two numbers");
      }
    } else if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') {
      build(root, v.as_document(), path, mode, false);
      continue;
    } else {
      if (mode == -1) throw Error(codes::ProjectionMixing, "Cannot use an expression on field " + path + " in exclusion projection");
      mode = 1;
      leaf->kind = ProjNode::Computed;
      leaf->expr = Expression(v);
    }
    insert_path(root, path, std::move(leaf));
  }
}

Value slice_value(const Value& v, const ProjNode& n) {
  if (!v.is_array()) return v;
  const Array& a = v.as_array();
  int64_t sz = static_cast<int64_t>(a.size()), start, count;
  if (n.has_skip) {
    start = n.skip < 0 ? std::max<int64_t>(sz + n.skip, 0) : std::min(n.skip, sz);
    count = n.limit;
  } else if (n.limit >= 0) {
    start = 0;
    count = n.limit;
  } else {
    start = std::max<int64_t>(sz + n.limit, 0);
    count = sz;
  }
  Array out;
  for (int64_t i = start; i < sz && i < start + count; ++i) out.push_back(a[i]);
  return Value(std::move(out));
}

struct Ctx {
  const Document& root;
  Variables& vars;
};

Document include_doc(const Document& d, const ProjNode& n, Ctx& c, bool top, bool id_default);
void exclude_doc(Document& d, const ProjNode& n);

// An inclusion sub-tree applied to a value: documents recurse, arrays map, scalars vanish.
std::optional<Value> include_value(const Value& v, const ProjNode& n, Ctx& c) {
  if (v.is_document()) return Value(include_doc(v.as_document(), n, c, false, false));
  if (v.is_array()) {
    Array out;
    for (const Value& e : v.as_array()) {
      if (e.is_document() || e.is_array()) {
        auto r = include_value(e, n, c);
        if (r) out.push_back(std::move(*r));
      }
    }
    return Value(std::move(out));
  }
  return std::nullopt;
}

bool has_inclusion(const ProjNode& n) {
  for (auto& [k, c] : n.kids)
    if (c->kind == ProjNode::Include || c->kind == ProjNode::Computed || (c->kind == ProjNode::Tree && has_inclusion(*c)))
      return true;
  return false;
}

void set_computed(Document& out, const std::string& name, const ProjNode& n, Ctx& c) {
  auto v = n.expr.evaluate(c.root, c.vars);
  if (v) out.set(name, std::move(*v));
}

Document include_doc(const Document& d, const ProjNode& n, Ctx& c, bool top, bool id_default) {
  Document out;
  if (top && id_default && !n.child("_id"))
    if (auto* id = d.get("_id")) out.append("_id", *id);
  for (auto& [k, v] : d) {
    const ProjNode* ch = n.child(k);
    if (!ch) continue;
    switch (ch->kind) {
      case ProjNode::Include: out.append(k, v); break;
      case ProjNode::Slice: out.append(k, slice_value(v, *ch)); break;
      case ProjNode::Tree: {
        if (!has_inclusion(*ch)) {
          // only exclusions / slices below: keep the value with them applied
          Value copy = v;
          if (copy.is_document()) exclude_doc(copy.as_document(), *ch);
          out.append(k, std::move(copy));
          break;
        }
        auto r = include_value(v, *ch, c);
        if (r) out.append(k, std::move(*r));
        break;
      }
      default: break;
    }
  }
  // Computed fields, in spec order (sub-trees of computed fields are built as documents).
  for (auto& [k, ch] : n.kids) {
    if (ch->kind == ProjNode::Computed) {
      set_computed(out, k, *ch, c);
    } else if (ch->kind == ProjNode::Tree) {
      bool computed_below = false;
      for (auto& [k2, c2] : ch->kids)
        if (c2->kind == ProjNode::Computed || c2->kind == ProjNode::Tree) computed_below = true;
      if (!computed_below) continue;
      Value* existing = out.get(k);
      if (!existing) {
        if (d.get(k) && !d.get(k)->is_document()) continue;
        out.append(k, Value(Document{}));
        existing = out.get(k);
      }
      if (existing->is_document()) {
        for (auto& [k2, c2] : ch->kids)
          if (c2->kind == ProjNode::Computed) set_computed(existing->as_document(), k2, *c2, c);
      } else if (existing->is_array()) {
        for (auto& e : existing->as_array())
          if (e.is_document())
            for (auto& [k2, c2] : ch->kids)
              if (c2->kind == ProjNode::Computed) set_computed(e.as_document(), k2, *c2, c);
      }
    }
  }
  return out;
}

void exclude_value(Value& v, const ProjNode& n) {
  if (v.is_document()) {
    exclude_doc(v.as_document(), n);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) exclude_value(e, n);
  }
}

void exclude_doc(Document& d, const ProjNode& n) {
  for (auto& [k, ch] : n.kids) {
    if (ch->kind == ProjNode::Exclude) {
      d.erase(k);
    } else if (ch->kind == ProjNode::Tree) {
      if (Value* v = d.get(k)) exclude_value(*v, *ch);
    } else if (ch->kind == ProjNode::Slice) {
      if (Value* v = d.get(k)) *v = slice_value(*v, *ch);
    }
  }
}

}  // namespace

Projection::Projection(const Document& spec, const EvalEnv* env) : root_(std::make_unique<ProjNode>()), env_(env) {
  empty_ = spec.empty();
  int mode = 0;
  build(*root_, spec, "", mode, true);
  if (mode == 0) {
    // Only `_id` (and slices): {_id:0} excludes, {_id:1} includes only _id.
    const ProjNode* id = root_->child("_id");
    inclusion_ = id && id->kind != ProjNode::Exclude;
    if (id && id->kind == ProjNode::Computed) inclusion_ = true;
  } else {
    inclusion_ = mode == 1;
  }
}

Projection::~Projection() = default;
Projection::Projection(Projection&&) noexcept = default;
Projection& Projection::operator=(Projection&&) noexcept = default;

Document Projection::apply(const Document& doc) const { return apply(doc, env_); }

Document Projection::apply(const Document& doc, const EvalEnv* env) const {
  if (empty_) return doc;
  Variables vars(env);
  Ctx c{doc, vars};
  if (inclusion_) {
    const ProjNode* id = root_->child("_id");
    bool id_default = !id;
    return include_doc(doc, *root_, c, true, id_default);
  }
  Document out = doc;
  exclude_doc(out, *root_);
  return out;
}

}  // namespace docstore::query
