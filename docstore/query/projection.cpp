/*
 * Compiles a projection description into a tree of nodes once, then applies that tree to one
 * document at a time. build classifies each value and hands leaves to insert_path, while a shared
 * BuildState enforces the rules that span fields. Applying takes one of two routes: include_doc
 * builds a new document from the fields the tree names, and exclude_doc edits a copy in place.
 * What one application must remember sits in its own Ctx, so the tree stays unchanged between
 * calls.
 */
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

// One segment of a projected path: inner nodes are Tree and the other kinds are leaves, with kind
// deciding which of the remaining fields are meaningful. {"a.b": 1, "a.c": 1} gives one Tree a
// with two Include kids.
struct ProjNode {
  enum Kind { Tree, Include, Exclude, Computed, Slice, ElemMatch, Positional } kind = Tree;
  // Kept in the order given, which decides the order of computed and $elemMatch fields in the
  // output. insert_path admits no name twice.
  std::vector<std::pair<std::string, std::unique_ptr<ProjNode>>> kids;
  Expression expr;
  // Slice: without a skip, a negative limit counts from the end of the array; with one, build
  // accepts only a positive limit.
  int64_t skip = 0, limit = 0;
  bool has_skip = false;
  std::string path;               // dotted, from the root (Positional, ElemMatch)
  bool holds_positional = false;  // Tree: a positional leaf below
  // Tree above the positional leaf: its path is the first path_len bytes of that leaf's (shared,
  // so a long path is held once rather than once per level).
  std::shared_ptr<const std::string> positional_path;
  size_t path_len = 0;
  std::string tree_path() const { return positional_path ? positional_path->substr(0, path_len) : std::string(); }
  std::shared_ptr<const Matcher> elem;  // ElemMatch: {path: {$elemMatch: cond}}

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

// Any number is a flag, not just 0 and 1: {a: 5} includes a rather than computing the constant 5.
bool is_flag(const Value& v) { return v.is_number() || v.is_bool(); }

// Walks down from the root, creating missing Tree nodes, and hangs the leaf on the last segment.
// Dotted and nested spellings meet in the same nodes, so {a: {b: 1}, "a.c": 1} has a single a.
void insert_path(ProjNode& root, const std::string& dotted, std::unique_ptr<ProjNode> leaf) {
  auto parts = split_path(dotted);
  ProjNode* cur = &root;
  bool positional = leaf->kind == ProjNode::Positional;
  if (positional || leaf->kind == ProjNode::ElemMatch) leaf->path = dotted;  // the only leaves that read it
  // The nodes above a positional leaf read their path from the leaf's: giving every node its
  // own prefix would take memory quadratic in the path's length.
  auto shared = positional ? std::make_shared<const std::string>(dotted) : nullptr;
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) throw Error(codes::BadValue, "FieldPath field names may not be empty strings.");
    if (parts[i][0] == '$') throw Error(16410, "FieldPath field names may not start with '$'");
    // Byte length of the path up to this segment, with a dot before each one but the first: for
    // "ab.c" it is 2, then 4.
    at += (i ? 1 : 0) + parts[i].size();
    ProjNode* c = cur->child(parts[i]);
    if (i + 1 == parts.size()) {
      // The full path is already taken by a leaf or a subtree: {"a.b": 1, a: 1} fails here, the
      // reverse order at the check below.
      if (c) throw Error(31250, "Path collision at " + dotted);
      cur->kids.emplace_back(parts[i], std::move(leaf));
      return;
    }
    if (c && c->kind != ProjNode::Tree) throw Error(31249, "Path collision at " + dotted);
    if (!c) {
      cur->kids.emplace_back(parts[i], std::make_unique<ProjNode>());
      c = cur->kids.back().second.get();
    }
    if (positional) {
      c->positional_path = shared;
      c->path_len = at;
    }
    // Or-ed in, so that a later plain path through the same node, as in {"a.b.$": 1, "a.c": 1},
    // does not clear the mark.
    c->holds_positional |= positional;
    cur = c;
  }
}

// Passed by reference through the nested build calls, so the rules also hold between fields at
// different depths.
struct BuildState {
  int mode = 0;  // 0 unknown, 1 inclusion, -1 exclusion (the _id flag alone does not decide it)
  bool positional = false, elem_match = false, find_ops = false;
  Projection::Kind kind;
  const EvalEnv* env;
  const Matcher* query;
};

// The first field with a mode fixes it and later ones must agree: {a: 1, b: 0} sets 1, then fails
// on b.
void set_mode(BuildState& b, int m, const std::string& path, const char* what) {
  if (b.mode && b.mode != m)
    throw Error(codes::ProjectionMixing,
                m == 1 ? std::string("Cannot do ") + what + " on field " + path + " in exclusion projection"
                       : "Cannot do exclusion on field " + path + " in inclusion projection");
  b.mode = m;
}

// The size test comes before begin(), which an empty document could not supply. An operator with a
// second field beside it does not count.
bool is_operator_doc(const Value& v, const char* op) {
  return v.is_document() && v.as_document().size() == 1 && v.as_document().begin()->first == op;
}

// path: the dotted path of desc on entry, each field's path in turn while it is built, and as on
// entry again on return. One buffer for the whole tree: a copy per nesting level would take
// memory quadratic in the depth.
void build(ProjNode& root, const Document& desc, std::string& path, BuildState& b, bool top) {
  bool find = b.kind == Projection::Kind::Find;
  const size_t prefix_len = path.size();
  // Trimming in a destructor covers a throw from a nested field as well as a normal return.
  struct Restore {
    std::string& s;
    size_t n;
    ~Restore() { s.resize(n); }
  } restore{path, prefix_len};
  for (auto& [k, v] : desc) {
    path.resize(prefix_len);
    if (k.empty()) throw Error(codes::BadValue, "field names may not be empty");
    if (k[0] == '$') throw Error(codes::BadValue, "FieldPath field names may not start with '$'");
    std::string key = k;
    bool positional = false;
    // Only a whole "$" segment is positional: "a.$" gives the key "a", while "a.$b" passes through
    // and insert_path rejects it with 16410.
    if (size_t d = k.find(".$"); d != std::string::npos && (d + 2 == k.size() || k[d + 2] == '.')) {
      if (!find) throw Error(16410, "FieldPath field names may not start with '$'");
      if (d + 2 != k.size())
        throw Error(31394, "As of 4.4, it's illegal to specify positional operator in the middle of a path");
      positional = true;
      key = k.substr(0, d);
    }
    if (prefix_len) path += '.';
    path += key;
    bool is_id = top && key == "_id";
    auto leaf = std::make_unique<ProjNode>();
    if (positional) {
      if (!is_flag(v)) throw Error(31271, "positional projection cannot be used with an expression or sub object");
      if (!(v.is_bool() ? v.as_bool() : v.number() != 0))
        throw Error(31395, "positional projection cannot be used with exclusion");
      if (b.positional) throw Error(31276, "Cannot specify more than one positional projection per query.");
      if (b.elem_match) throw Error(31255, "Cannot specify positional operator and $elemMatch.");
      if (!b.query) throw Error(51050, "Projections with a positional operator require a matcher");
      set_mode(b, 1, path, "inclusion");
      b.positional = b.find_ops = true;
      leaf->kind = ProjNode::Positional;
    } else if (is_flag(v)) {
      bool inc = v.is_bool() ? v.as_bool() : v.number() != 0;
      leaf->kind = inc ? ProjNode::Include : ProjNode::Exclude;
      // Keeping the top-level _id out of the mode is what allows both {_id: 0, a: 1} and {_id: 1,
      // a: 0}.
      if (!is_id) set_mode(b, inc ? 1 : -1, path, "inclusion");
    } else if (find && is_operator_doc(v, "$slice")) {
      const Value& s = v.as_document().begin()->second;
      // A slice sets no mode, so it fits either kind: alone it leaves the other fields in place,
      // beside b: 1 only the named fields and _id remain.
      leaf->kind = ProjNode::Slice;
      b.find_ops = true;
      if (s.is_number()) {
        leaf->limit = as_int(s);
      } else if (s.is_array() && s.as_array().size() == 2 && s.as_array()[0].is_number() &&
                 s.as_array()[1].is_number()) {
        leaf->has_skip = true;
        leaf->skip = as_int(s.as_array()[0]);
        leaf->limit = as_int(s.as_array()[1]);
        if (leaf->limit <= 0) throw Error(28724, "$slice limit must be positive");
      } else {
        throw Error(28667, "$slice takes a number or an array of two numbers");
      }
    } else if (find && is_operator_doc(v, "$elemMatch")) {
      const Value& cond = v.as_document().begin()->second;
      // elem_match_value looks the array up by a single name in the top document, so a deeper path
      // could not be served.
      if (!top || path.find('.') != std::string::npos)
        throw Error(31275, "Cannot use $elemMatch projection on a nested field.");
      if (!cond.is_document()) throw Error(31274, "elemMatch: Invalid argument, object required.");
      if (b.positional) throw Error(31255, "Cannot specify positional operator and $elemMatch.");
      Document q;
      q.append(path, Value(Document{{"$elemMatch", cond}}));
      leaf->kind = ProjNode::ElemMatch;
      leaf->elem = std::make_shared<const Matcher>(q, b.env);
      b.elem_match = b.find_ops = true;
    } else if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') {
      // The nested document gets no leaf of its own; its fields insert theirs under their full
      // paths, and the unused leaf is dropped.
      build(root, v.as_document(), path, b, false);
      continue;
    } else {
      // Whatever is left is an expression, an empty document and a plain string included, and it
      // counts as an inclusion.
      if (b.mode == -1)
        throw Error(codes::ProjectionMixing, "Cannot use an expression on field " + path + " in exclusion projection");
      b.mode = 1;
      leaf->kind = ProjNode::Computed;
      leaf->expr = Expression(v);
    }
    insert_path(root, path, std::move(leaf));
  }
}

// On [1, 2, 3], limit 2 gives [1, 2], limit -2 starts at index 1 and gives [2, 3], and skip -2
// with limit 1 gives [2]. A skip past the end is clamped to the size and yields an empty array.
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

// Made afresh for each apply. root stays the whole document while nested ones are projected,
// because expressions and match positions are worked out from it.
struct Ctx {
  const Document& root;
  Variables& vars;
  const Matcher* query;
  bool positional_done = false;  // the positional element was chosen at an array above
};

[[noreturn]] void no_positional_match() {
  throw Error(51246,
              "Executor error during find command :: caused by :: positional operator '.$' couldn't find a "
              "matching element in the array");
}

// The element of array `a` at `path` the query selects for a positional projection.
const Value& positional_element(const Array& a, const std::string& path, Ctx& c) {
  std::optional<size_t> i = c.query ? c.query->first_array_match(c.root, path) : std::nullopt;
  // The index comes from matching the whole document, so it is checked against this array before
  // use.
  if (!i || *i >= a.size()) no_positional_match();
  c.positional_done = true;
  return a[*i];
}

// $elemMatch: [the first matching element], or nothing.
std::optional<Value> elem_match_value(const Document& d, const std::string& name, const ProjNode& n) {
  const Value* v = d.get(name);
  if (!v || !v->is_array()) return std::nullopt;
  std::optional<size_t> i = n.elem->first_array_match(d, name);
  if (!i || *i >= v->as_array().size()) return std::nullopt;
  return Value(Array{v->as_array()[*i]});
}

Document include_doc(const Document& d, const ProjNode& n, Ctx& c, bool top, bool id_default);
void exclude_doc(Document& d, const ProjNode& n);

// An inclusion sub-tree applied to a value: documents recurse, arrays map, scalars vanish.
std::optional<Value> include_value(const Value& v, const ProjNode& n, Ctx& c) {
  if (v.is_document()) return Value(include_doc(v.as_document(), n, c, false, false));
  if (v.is_array()) {
    // Once an element is chosen, arrays further down are mapped whole. For "a.b.$" with the filter
    // {"a.b": 2} and a = [{b: 1}, {b: 2}], index 1 is picked at a and the result is [{b: 2}].
    if (n.holds_positional && !c.positional_done) {
      // The first array on a positional path is the one the query's match position refers to.
      const Value& e = positional_element(v.as_array(), n.tree_path(), c);
      Array out;
      if (e.is_document() || e.is_array())
        if (auto r = include_value(e, n, c)) out.push_back(std::move(*r));
      return Value(std::move(out));
    }
    Array out;
    for (const Value& e : v.as_array()) {
      // Scalars in the array are dropped, but a document lacking the field stays as {}: "a.b" over
      // [{b: 1}, 5, {c: 3}] gives [{b: 1}, {}].
      if (e.is_document() || e.is_array()) {
        auto r = include_value(e, n, c);
        if (r) out.push_back(std::move(*r));
      }
    }
    return Value(std::move(out));
  }
  return std::nullopt;
}

// A slice does not count, so {"a.b": {$slice: 1}, c: 1} keeps the other fields of a document a.
bool has_inclusion(const ProjNode& n) {
  for (auto& [k, c] : n.kids)
    if (c->kind == ProjNode::Include || c->kind == ProjNode::Computed || c->kind == ProjNode::Positional ||
        (c->kind == ProjNode::Tree && has_inclusion(*c)))
      return true;
  return false;
}

// The expression reads from the root document even when its target is nested. Without a result the
// field is not set.
void set_computed(Document& out, const std::string& name, const ProjNode& n, Ctx& c) {
  auto v = n.expr.evaluate(c.root, c.vars);
  if (v) out.set(name, std::move(*v));
}

// The first pass follows the document, so its order wins over the projection's: {b: 1, a: 1} on
// {a: 1, b: 2} puts a first. The second pass adds the fields that have to be worked out.
Document include_doc(const Document& d, const ProjNode& n, Ctx& c, bool top, bool id_default) {
  Document out;
  out.reserve(n.kids.size() + (top && id_default ? 1 : 0));
  // The default _id goes first wherever it stood in the document. The loop below cannot add it
  // again, since the tree has no node for it.
  if (top && id_default && !n.child("_id"))
    if (auto* id = d.get("_id")) out.append("_id", *id);
  for (auto& [k, v] : d) {
    const ProjNode* ch = n.child(k);
    if (!ch) continue;
    switch (ch->kind) {
      case ProjNode::Include:
        out.append(k, v);
        break;
      case ProjNode::Slice:
        out.append(k, slice_value(v, *ch));
        break;
      case ProjNode::Positional:
        if (v.is_array() && !c.positional_done)
          out.append(k, Value(Array{positional_element(v.as_array(), ch->path, c)}));
        else out.append(k, v);  // no array to limit (or it was limited above)
        break;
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
      // Computed and $elemMatch fields wait for the second pass; an excluded _id is dropped here.
      default:
        break;
    }
  }
  // Computed fields and $elemMatch, in the order given after the fields kept (sub-trees of computed
  // fields are built as documents).
  for (auto& [k, ch] : n.kids) {
    if (ch->kind == ProjNode::Computed) {
      set_computed(out, k, *ch, c);
    } else if (ch->kind == ProjNode::ElemMatch) {
      if (auto v = elem_match_value(d, k, *ch)) out.append(k, std::move(*v));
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

// Arrays are entered and scalars left alone, so {"a.b": 0} on a = [{b: 1, c: 2}, 5] gives [{c: 2},
// 5].
void exclude_value(Value& v, const ProjNode& n) {
  if (v.is_document()) {
    exclude_doc(v.as_document(), n);
  } else if (v.is_array()) {
    for (auto& e : v.as_array()) exclude_value(e, n);
  }
}

// Changes d itself, so callers pass a copy. Fields without a node stay, and an Include leaf such
// as _id: 1 needs no action.
void exclude_doc(Document& d, const ProjNode& n) {
  for (auto& [k, ch] : n.kids) {
    if (ch->kind == ProjNode::Exclude) {
      d.erase(k);
    } else if (ch->kind == ProjNode::Tree) {
      if (Value* v = d.get(k)) exclude_value(*v, *ch);
    } else if (ch->kind == ProjNode::Slice) {
      if (Value* v = d.get(k)) *v = slice_value(*v, *ch);
    } else if (ch->kind == ProjNode::ElemMatch) {
      // A value comes back only when d has the field, so d.get(k) is not null here.
      if (auto v = elem_match_value(d, k, *ch)) *d.get(k) = std::move(*v);
      else d.erase(k);
    }
  }
}

}  // namespace

Projection::Projection(const Document& desc, const EvalEnv* env, const Matcher* query, Kind kind)
    : root_(std::make_unique<ProjNode>()), env_(env), query_(query) {
  empty_ = desc.empty();
  BuildState b{0, false, false, false, kind, env, query};
  std::string path;
  build(*root_, desc, path, b, true);
  find_ops_ = b.find_ops;
  if (b.mode == 0) {
    // Only `_id`, slices and $elemMatch: {_id:0} excludes, {_id:1} includes only _id, and an
    // $elemMatch includes.
    const ProjNode* id = root_->child("_id");
    inclusion_ = b.elem_match || (id && id->kind != ProjNode::Exclude);
  } else {
    inclusion_ = b.mode == 1;
  }
}

// {_id: 0, a: 0} gives "_id" and "a", whereas a single "a.b": 0, a $slice or an _id: 1 makes the
// answer nullopt.
std::optional<std::vector<std::string>> Projection::top_level_exclusions() const {
  if (empty_ || inclusion_) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& [k, ch] : root_->kids) {
    if (ch->kind != ProjNode::Exclude) return std::nullopt;
    out.push_back(k);
  }
  return out;
}

// Defaulted here, where ProjNode is complete: the header only declares it, and a unique_ptr cannot
// delete an incomplete type.
Projection::~Projection() = default;
Projection::Projection(Projection&&) noexcept = default;
Projection& Projection::operator=(Projection&&) noexcept = default;

Document Projection::apply(const Document& doc) const { return apply(doc, env_); }

Document Projection::apply(const Document& doc, const EvalEnv* env) const {
  if (empty_) return doc;
  Variables vars(env);
  Ctx c{doc, vars, query_};
  if (inclusion_) {
    const ProjNode* id = root_->child("_id");
    // An _id node of whatever kind turns the default off, and its own kind then decides what
    // happens.
    bool id_default = !id;
    return include_doc(doc, *root_, c, true, id_default);
  }
  Document out = doc;
  exclude_doc(out, *root_);
  return out;
}

}  // namespace docstore::query
