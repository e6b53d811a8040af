/*
 * Turns an expression given as a value into a tree of nodes once, then evaluates that tree against
 * a document and a set of variables. Parsing sorts strings, arrays and objects into node kinds,
 * looks operators up in a table and, while a VariableScope is active, rejects undefined variables.
 * Evaluation walks the tree recursively, either computing an owned value or borrowing one that
 * already exists. An empty result means missing, which is kept apart from null throughout. A byte
 * budget in Variables is shared by all nested evaluations of one top-level call.
 */
#include "docstore/query/expr_ops.h"

#include "docstore/query/expression.h"
#include "docstore/query/matcher.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "docstore/query/compare.h"
#include "docstore/query/dates.h"
#include "docstore/query/error.h"
#include "docstore/query/regex.h"

namespace docstore::query {

using core::Array;
using core::Document;
using core::Value;

// Scoped bindings are searched from the newest back, so an inner variable hides an outer one of
// the same name, and env's let variables come last. The pointer refers to the binding's own
// storage and must not be kept beyond it. A null result means undefined; a variable bound to a
// missing value returns the marker from missing_marker instead.
const Value* Variables::find(const std::string& name) const {
  if (scoped_)
    for (auto it = scoped_->rbegin(); it != scoped_->rend(); ++it)
      if (it->name == name) return it->ref ? it->ref : &it->owned;
  if (env_)
    if (auto* v = env_->let.get(name)) return v;
  return nullptr;
}

namespace {
// The innermost live scope on this thread, or null when none is open. Null switches off the
// parse-time check for undefined variables.
thread_local VariableScope* t_scope = nullptr;

// These names pass the parse-time check without any scope declaring them. Those that parse_node
// gives no kind of their own, such as DESCEND or PRUNE, still need a binding when evaluated.
bool system_variable(const std::string& name) {
  for (const char* s : {"NOW", "ROOT", "CURRENT", "REMOVE", "CLUSTER_TIME", "DESCEND", "PRUNE", "KEEP"})
    if (name == s) return true;
  return false;
}

std::vector<std::string> let_names(const Document& let) {
  std::vector<std::string> out;
  for (const auto& [k, v] : let) out.push_back(k);
  return out;
}
}  // namespace

// outer_ takes the previous scope before the body replaces it, which forms a chain through the
// live scopes of the thread.
VariableScope::VariableScope(std::vector<std::string> names) : names_(std::move(names)), outer_(t_scope) {
  t_scope = this;
}
VariableScope::VariableScope(const Document& let) : VariableScope(let_names(let)) {}
// Puts the enclosing scope back. Scopes must therefore end in the reverse order of their creation
// and on the same thread, or t_scope would point at a dead object.
VariableScope::~VariableScope() { t_scope = outer_; }
bool VariableScope::active() { return t_scope != nullptr; }
bool VariableScope::defined(const std::string& name) {
  if (system_variable(name)) return true;
  // Walks outwards through the enclosing scopes, so a nested $map can still use the variables of
  // the $let around it.
  for (const VariableScope* s = t_scope; s; s = s->outer_)
    if (std::find(s->names_.begin(), s->names_.end(), name) != s->names_.end()) return true;
  return false;
}

void Variables::charge(size_t bytes) {
  // Without an environment the limit is 100 << 20, that is 104857600 bytes. Reaching the limit
  // exactly is allowed; one byte more throws.
  size_t limit = env_ ? env_->eval_memory_limit : size_t{100} << 20;
  built_ += bytes;
  if (built_ > limit)
    throw Error(146, "expression would use too much memory (over " + std::to_string(limit) +
                         " bytes) and cannot spill to disk");
}

bool truthy(const Opt& v) { return ops::truthy_ptr(v ? &*v : nullptr); }

namespace ops {
// Missing, null, undefined, false and numeric zero are false. Everything else is true, including
// empty strings, empty arrays and NaN, since NaN != 0 holds.
bool truthy_ptr(const Value* v) {
  if (!v) return false;
  switch (v->type()) {
    case Value::Type::Null:
      return false;
    case Value::Type::Bool:
      return v->as_bool();
    case Value::Type::Int32:
      return v->as_int32() != 0;
    case Value::Type::Int64:
      return v->as_int64() != 0;
    case Value::Type::Double:
      return v->as_double() != 0;
    case Value::Type::Opaque:
      if (is_undefined(*v)) return false;
      if (is_decimal128(*v)) return decimal128_to_double(*v) != 0;
      return true;
    default:
      return true;
  }
}
}  // namespace ops

// Follows path from component i. An array maps the remaining path over its elements, dropping
// scalars and elements without the field: for a.b, {a: [{b: 1}, {c: 2}, 5, {b: 3}]} gives [1, 3].
// If nothing matches, the result is an empty array, not missing. Numeric components are treated as
// field names, not positions.
Opt get_agg_path(const Value& v, const std::vector<std::string>& path, size_t i) {
  // Tested before the array case, so an array at the end of the path is returned whole.
  if (i == path.size()) return v;
  if (v.is_document()) {
    const Value* f = v.as_document().get(path[i]);
    if (!f) return std::nullopt;
    return get_agg_path(*f, path, i + 1);
  }
  if (v.is_array()) {
    Array out;
    for (const Value& e : v.as_array()) {
      if (e.is_document() || e.is_array()) {
        // The index stays at i because an array uses up no path component. Nested arrays keep
        // their nesting: [[{b: 1}]] read with b gives [[1]].
        Opt r = get_agg_path(e, path, i);
        if (r) out.push_back(std::move(*r));
      }
    }
    return Value(std::move(out));
  }
  return std::nullopt;
}

namespace {
// Takes the first step on the Document itself, which avoids wrapping the root in a Value. The path
// must have at least one component.
Opt doc_path(const Document& d, const std::vector<std::string>& path) {
  const Value* f = d.get(path[0]);
  if (!f) return std::nullopt;
  return get_agg_path(*f, path, 1);
}
}  // namespace

Opt get_agg_path(const Document& start, const std::vector<std::string>& path) { return doc_path(start, path); }

// Stands for a variable that is bound, but to a missing value, so that it can be told from an
// undefined one. BSON_TYPE_EOD is the end-of-document mark and not the type of a stored field, so
// real data does not collide with it.
Value missing_marker() { return Value(core::Opaque(BSON_TYPE_EOD, "missing")); }
bool is_missing_marker(const Value& v) {
  return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_EOD && v.as_opaque().raw() == "missing";
}

using detail::ExprNode;

namespace ops {

void fail(int code, const std::string& msg) { throw Error(code, msg); }

// What building n array elements (or document fields) costs the evaluation's budget.
void charge_values(Variables& vars, size_t n) { vars.charge(n * sizeof(Value)); }

Opt ev(const ExprNode& n, const Document& root, Variables& vars);

// A path inside a value without copying, when it crosses no array; else computed.
Ref path_ref(const Value* base, const std::vector<std::string>& path, size_t from) {
  // base must not be null and must outlive a borrowed result. When from equals the path length,
  // the loop does not run and base itself is lent out.
  const Value* cur = base;
  for (size_t i = from; i < path.size(); ++i) {
    if (cur->is_document()) {
      cur = cur->as_document().get(path[i]);
      if (!cur) return Ref();
    } else if (cur->is_array()) {
      // Crossing an array builds a new one, so from here the Ref owns its value. Index i is passed
      // on unchanged, since the array has not used up that component.
      return Ref(get_agg_path(*cur, path, i));
    } else {
      return Ref();
    }
  }
  return Ref::borrow(cur);
}

// Like ev, but lends out literals, document fields and bound variables instead of copying them.
// The result must not outlive the node, the root document or the variable binding it points into.
// Borrowed values are not charged to the budget, because nothing is built.
Ref ev_ref(const ExprNode& n, const Document& root, Variables& vars) {
  switch (n.kind) {
    case ExprNode::Literal:
      return Ref::borrow(&n.literal);
    case ExprNode::Field: {
      const Value* top = root.get(n.path[0]);
      if (!top) return Ref();
      return path_ref(top, n.path, 1);
    }
    case ExprNode::Var:
      if (n.var_kind == ExprNode::User) {
        const Value* base = vars.find(n.name);
        // An undefined variable and one holding the missing marker both go on to ev, which throws
        // for the first and returns missing for the second.
        if (base && !is_missing_marker(*base)) return path_ref(base, n.path, 0);
      } else if (n.var_kind == ExprNode::Root && !n.path.empty()) {
        // Only $$ROOT with a path can be borrowed this way. Bare $$ROOT has to be wrapped in a
        // Value, which ev does.
        const Value* top = root.get(n.path[0]);
        if (!top) return Ref();
        return path_ref(top, n.path, 1);
      }
      return Ref(ev(n, root, vars));
    default:
      return Ref(ev(n, root, vars));
  }
}

// Evaluates the operands from left to right without stopping early, so an error in a later operand
// surfaces even if an earlier one would settle the result.
Refs ev_all(const ExprNode& n, const Document& root, Variables& vars) {
  Refs out(n.kids.size());
  for (size_t i = 0; i < n.kids.size(); ++i) out[i] = ev_ref(n.kids[i], root, vars);
  return out;
}

// Missing, null and undefined count as one case here; operators that must tell missing from null
// need to test the pointer themselves.
bool nullish(const Value* v) { return !v || v->is_null() || is_undefined(*v); }
bool nullish(const Opt& v) { return nullish(v ? &*v : nullptr); }
bool nullish(const Ref& v) { return nullish(v.get()); }

const char* type_name_of(const Value* v);
const char* type_name_of(const Opt& v) { return type_name_of(v ? &*v : nullptr); }
const char* type_name_of(const Ref& v) { return type_name_of(v.get()); }

// Gives the name that $type returns and that conversion errors quote. A null pointer stands for a
// missing value and has a name of its own, distinct from "null".
const char* type_name_of(const Value* v) {
  if (!v) return "missing";
  switch (v->type()) {
    case Value::Type::Null:
      return "null";
    case Value::Type::Bool:
      return "bool";
    case Value::Type::Int32:
      return "int";
    case Value::Type::Int64:
      return "long";
    case Value::Type::Double:
      return "double";
    case Value::Type::String:
      return "string";
    case Value::Type::ObjectId:
      return "objectId";
    case Value::Type::DateTime:
      return "date";
    case Value::Type::Array:
      return "array";
    case Value::Type::Document:
      return "object";
    case Value::Type::Opaque:
      switch (v->as_opaque().type()) {
        case BSON_TYPE_BINARY:
          return "binData";
        case BSON_TYPE_UNDEFINED:
          return "undefined";
        case BSON_TYPE_REGEX:
          return "regex";
        case BSON_TYPE_DBPOINTER:
          return "dbPointer";
        case BSON_TYPE_CODE:
          return "javascript";
        case BSON_TYPE_SYMBOL:
          return "symbol";
        case BSON_TYPE_CODEWSCOPE:
          return "javascriptWithScope";
        case BSON_TYPE_TIMESTAMP:
          return "timestamp";
        case BSON_TYPE_DECIMAL128:
          return "decimal";
        case BSON_TYPE_MINKEY:
          return "minKey";
        case BSON_TYPE_MAXKEY:
          return "maxKey";
        default:
          return "unknown";
      }
  }
  return "unknown";
}

// Missing sorts below null in aggregation comparisons.
int cmp_ptr(const Value* a, const Value* b) {
  // If both are missing the result is 0. If only a is missing it is 0 - 1 = -1, which puts missing
  // below null and every other value.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return compare_values(*a, *b);
}
int cmp_opt(const Opt& a, const Opt& b) { return cmp_ptr(a ? &*a : nullptr, b ? &*b : nullptr); }

// ---- dispatch ------------------------------------------------------------------------------------

struct OpInfo {
  detail::OpFn fn;
  bool named;  // takes a document of named arguments
};

// Built on first use and then shared. The named flag gives the usual form of the argument;
// parse_op overrides it for $cond and the date parts, which accept both forms. Template numbers
// such as op_cmp_k<2> select the variant, so they must agree with the numbering inside those
// functions.
const std::unordered_map<std::string, OpInfo>& op_table() {
  static const std::unordered_map<std::string, OpInfo> t = {
      {"$add", {op_add, false}},
      {"$subtract", {op_subtract, false}},
      {"$multiply", {op_multiply, false}},
      {"$divide", {op_divide, false}},
      {"$mod", {op_mod, false}},
      {"$abs", {op_abs, false}},
      {"$ceil", {op_ceil, false}},
      {"$floor", {op_floor, false}},
      {"$round", {op_round, false}},
      {"$trunc", {op_trunc, false}},
      {"$sqrt", {op_sqrt, false}},
      {"$exp", {op_exp, false}},
      {"$ln", {op_ln, false}},
      {"$log", {op_log, false}},
      {"$log10", {op_log10, false}},
      {"$pow", {op_pow, false}},
      {"$eq", {op_cmp_k<0>, false}},
      {"$ne", {op_cmp_k<1>, false}},
      {"$gt", {op_cmp_k<2>, false}},
      {"$gte", {op_cmp_k<3>, false}},
      {"$lt", {op_cmp_k<4>, false}},
      {"$lte", {op_cmp_k<5>, false}},
      {"$cmp", {op_cmp_k<6>, false}},
      {"$and", {op_and, false}},
      {"$or", {op_or, false}},
      {"$not", {op_not, false}},
      {"$cond", {op_cond, false}},
      {"$ifNull", {op_ifnull, false}},
      {"$switch", {op_switch, true}},
      {"$toInt", {op_toint, false}},
      {"$toLong", {op_tolong, false}},
      {"$toDouble", {op_todouble, false}},
      {"$toString", {op_tostring, false}},
      {"$toBool", {op_tobool, false}},
      {"$toDate", {op_todate, false}},
      {"$toObjectId", {op_toobjectid, false}},
      {"$convert", {op_convert, true}},
      {"$type", {op_type, false}},
      {"$isNumber", {op_isnumber, false}},
      {"$isArray", {op_isarray, false}},
      {"$concat", {op_concat, false}},
      {"$toLower", {op_tolower, false}},
      {"$toUpper", {op_toupper, false}},
      {"$strLenBytes", {op_strlenbytes, false}},
      {"$strLenCP", {op_strlencp, false}},
      {"$substr", {op_substr, false}},
      {"$substrBytes", {op_substr, false}},
      {"$substrCP", {op_substrcp, false}},
      {"$split", {op_split, false}},
      {"$strcasecmp", {op_strcasecmp, false}},
      {"$trim", {op_trim, true}},
      {"$ltrim", {op_ltrim, true}},
      {"$rtrim", {op_rtrim, true}},
      {"$indexOfBytes", {op_indexofbytes, false}},
      {"$indexOfCP", {op_indexofcp, false}},
      {"$replaceOne", {op_replaceone, true}},
      {"$replaceAll", {op_replaceall, true}},
      {"$regexMatch", {op_regexmatch, true}},
      {"$regexFind", {op_regexfind, true}},
      {"$regexFindAll", {op_regexfindall, true}},
      {"$size", {op_size, false}},
      {"$arrayElemAt", {op_arrayelemat, false}},
      {"$first", {op_first, false}},
      {"$last", {op_last, false}},
      {"$in", {op_in, false}},
      {"$indexOfArray", {op_indexofarray, false}},
      {"$concatArrays", {op_concatarrays, false}},
      {"$slice", {op_slice, false}},
      {"$range", {op_range, false}},
      {"$reverseArray", {op_reverse, false}},
      {"$filter", {op_filter, true}},
      {"$map", {op_map, true}},
      {"$reduce", {op_reduce, true}},
      {"$let", {op_let, true}},
      {"$sortArray", {op_sortarray, true}},
      {"$arrayToObject", {op_arraytoobject, false}},
      {"$objectToArray", {op_objecttoarray, false}},
      {"$zip", {op_zip, true}},
      {"$setUnion", {op_setunion, false}},
      {"$setIntersection", {op_setintersection, false}},
      {"$setDifference", {op_setdifference, false}},
      {"$setEquals", {op_setequals, false}},
      {"$setIsSubset", {op_setissubset, false}},
      {"$allElementsTrue", {op_allelementstrue, false}},
      {"$anyElementTrue", {op_anyelementtrue, false}},
      {"$sum", {op_sum, false}},
      {"$avg", {op_avg, false}},
      {"$max", {op_maxmin<1>, false}},
      {"$min", {op_maxmin<-1>, false}},
      {"$mergeObjects", {op_mergeobjects, false}},
      {"$getField", {op_getfield, true}},
      {"$setField", {op_setfield, true}},
      {"$unsetField", {op_unsetfield, true}},
      {"$literal", {op_literal, false}},
      {"$rand", {op_rand, false}},
      {"$year", {op_datepart<0>, false}},
      {"$month", {op_datepart<1>, false}},
      {"$dayOfMonth", {op_datepart<2>, false}},
      {"$hour", {op_datepart<3>, false}},
      {"$minute", {op_datepart<4>, false}},
      {"$second", {op_datepart<5>, false}},
      {"$millisecond", {op_datepart<6>, false}},
      {"$dayOfWeek", {op_datepart<7>, false}},
      {"$dayOfYear", {op_datepart<8>, false}},
      {"$isoDayOfWeek", {op_datepart<9>, false}},
      {"$week", {op_datepart<10>, false}},
      {"$isoWeek", {op_datepart<11>, false}},
      {"$isoWeekYear", {op_datepart<12>, false}},
      {"$dateToString", {op_datetostring, true}},
      {"$dateFromString", {op_datefromstring, true}},
      {"$dateTrunc", {op_datetrunc, true}},
      {"$dateAdd", {op_dateadd, true}},
      {"$dateSubtract", {op_datesubtract, true}},
      {"$dateDiff", {op_datediff, true}},
      {"$dateToParts", {op_datetoparts, true}},
      {"$dateFromParts", {op_datefromparts, true}},
  };
  return t;
}

// Operators that take either a plain date expression or an object with date and timezone. Their
// argument names are checked against those two rather than the table in parse_named, and with a
// different error code.
bool is_date_part(const std::string& op) {
  static const std::unordered_set<std::string> s = {
      "$year",      "$month",     "$dayOfMonth",   "$hour", "$minute",  "$second",     "$millisecond",
      "$dayOfWeek", "$dayOfYear", "$isoDayOfWeek", "$week", "$isoWeek", "$isoWeekYear"};
  return s.count(op) > 0;
}

ExprNode parse_node(const Value& desc);

// Splits "a.b" into "a" and "b". An empty text, a leading or trailing dot and a double dot each
// leave an empty part and are refused. The result has at least one part, which the callers depend
// on when they read the first one.
std::vector<std::string> split_dots(const std::string& s) {
  check_path_length(s);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (auto& c : out)
    if (c.empty()) fail(15998, "FieldPath field names may not be empty strings.");
  return out;
}

// Lays the branches out flat in keys and kids, which run in parallel: case, then, case, then, with
// any default at the end. Evaluation can therefore take the branches in order as pairs.
void parse_switch(ExprNode& n, const Value& arg) {
  const Value* br = arg.as_document().get("branches");
  if (!br || !br->is_array()) fail(40061, "$switch requires at least one branch");
  for (auto& b : br->as_array()) {
    if (!b.is_document()) fail(40061, "$switch expected an object for each branch");
    const Value *c = b.as_document().get("case"), *th = b.as_document().get("then");
    if (!c) fail(40064, "$switch requires each branch have a 'case' expression");
    if (!th) fail(40065, "$switch requires each branch have a 'then' expression");
    n.keys.push_back("case");
    n.kids.push_back(parse_node(*c));
    n.keys.push_back("then");
    n.kids.push_back(parse_node(*th));
  }
  // A second pass over the arguments puts default after the branches even when it is written
  // first, and rejects unknown names.
  for (auto& [k, v] : arg.as_document()) {
    if (k == "branches") continue;
    if (k != "default") fail(40067, "$switch found an unknown argument: " + k);
    n.keys.push_back("default");
    n.kids.push_back(parse_node(v));
  }
}

// Stores the variables in written order with "in" as the last entry: vars {x: 1, y: 2} gives the
// keys x, y, in. The position identifies the body, even if a variable is itself called "in".
void parse_let(ExprNode& n, const Value& arg) {
  const Value *vs = arg.as_document().get("vars"), *in = arg.as_document().get("in");
  if (!vs || !vs->is_document()) fail(16876, "Missing 'vars' parameter to $let");
  if (!in) fail(16877, "Missing 'in' parameter to $let");
  for (auto& [k, v] : vs->as_document()) {
    n.keys.push_back(k);
    // Parsed before the new scope opens, so a variable's expression sees only outer variables, not
    // its siblings.
    n.kids.push_back(parse_node(v));
  }
  n.keys.push_back("in");
  {
    std::optional<VariableScope> inner;
    // A scope is opened only when checking is already on. Opening one otherwise would turn
    // checking on for the body alone and reject outer variables that are known only at evaluation.
    if (VariableScope::active()) inner.emplace(vs->as_document());
    n.kids.push_back(parse_node(*in));
  }
}

// The named form ({arg: expression, ...}) of the other operators that take it.
void parse_named(ExprNode& n, const std::string& op, const Value& arg) {
  static const std::unordered_map<std::string, std::vector<std::string>> allowed = {
      {"$cond", {"if", "then", "else"}},
      {"$convert", {"input", "to", "onError", "onNull"}},
      {"$trim", {"input", "chars"}},
      {"$ltrim", {"input", "chars"}},
      {"$rtrim", {"input", "chars"}},
      {"$replaceOne", {"input", "find", "replacement"}},
      {"$replaceAll", {"input", "find", "replacement"}},
      {"$regexMatch", {"input", "regex", "options"}},
      {"$regexFind", {"input", "regex", "options"}},
      {"$regexFindAll", {"input", "regex", "options"}},
      {"$filter", {"input", "as", "cond", "limit"}},
      {"$map", {"input", "as", "in"}},
      {"$reduce", {"input", "initialValue", "in"}},
      {"$sortArray", {"input", "sortBy"}},
      {"$zip", {"inputs", "useLongestLength", "defaults"}},
      {"$getField", {"field", "input"}},
      {"$setField", {"field", "input", "value"}},
      {"$unsetField", {"field", "input"}},
      {"$dateToString", {"date", "format", "timezone", "onNull"}},
      {"$dateFromString", {"dateString", "format", "timezone", "onError", "onNull"}},
      {"$dateTrunc", {"date", "unit", "binSize", "timezone", "startOfWeek"}},
      {"$dateAdd", {"startDate", "unit", "amount", "timezone"}},
      {"$dateSubtract", {"startDate", "unit", "amount", "timezone"}},
      {"$dateDiff", {"startDate", "endDate", "unit", "timezone", "startOfWeek"}},
      {"$dateToParts", {"date", "timezone", "iso8601"}},
      {"$dateFromParts",
       {"year", "month", "day", "hour", "minute", "second", "millisecond", "isoWeekYear", "isoWeek", "isoDayOfWeek",
        "timezone"}},
  };
  auto al = allowed.find(op);
  if (is_date_part(op)) al = allowed.end();
  // The argument evaluated with the operator's own variables bound, and those variables.
  const char* bound_arg = op == "$map" || op == "$reduce" ? "in" : op == "$filter" ? "cond" : nullptr;
  // Worked out before the arguments are parsed, because "as" may be written after the argument
  // that uses it. $reduce has fixed names; $map and $filter take the name from "as" or fall back
  // to "this".
  std::vector<std::string> bound;
  if (op == "$reduce") {
    bound = {"value", "this"};
  } else if (bound_arg) {
    const Value* as = arg.as_document().get("as");
    bound.push_back(as && as->is_string() ? as->as_string() : "this");
  }
  for (auto& [k, v] : arg.as_document()) {
    if (al != allowed.end() && std::find(al->second.begin(), al->second.end(), k) == al->second.end())
      fail(codes::FailedToParse, "Unrecognized argument to " + op + ": " + k);
    if (is_date_part(op) && k != "date" && k != "timezone")
      fail(40535, "unrecognized option to " + op + ": \"" + k + "\"");
    n.keys.push_back(k);
    // The sort specification is kept raw in a literal node. It is not an expression, and parsing
    // it would give meaning to dollar signs inside it.
    if (op == "$sortArray" && k == "sortBy") {
      ExprNode lit;
      lit.literal = v;
      n.kids.push_back(std::move(lit));
    } else if (bound_arg && k == bound_arg && VariableScope::active()) {
      // Only this argument sees the bound names; "input", for instance, is parsed with the outer
      // ones. As in parse_let, this happens only when checking is already active.
      VariableScope inner(bound);
      n.kids.push_back(parse_node(v));
    } else {
      n.kids.push_back(parse_node(v));
    }
  }
  // Runs last because it works on the finished node. The test on n.fn relies on parse_op setting
  // it before calling parse_named.
  if (n.fn == op_datetostring) prepare_datetostring(n);
}

ExprNode parse_op(const std::string& op, const Value& arg) {
  ExprNode n;
  n.kind = ExprNode::Op;
  n.name = op;
  // Handled before any parsing, so the argument stays exactly as written: {"$literal": "$a"} gives
  // the string "$a", not the field a.
  if (op == "$literal") {
    n.fn = op_literal;
    n.literal = arg;
    return n;
  }
  auto& t = op_table();
  auto it = t.find(op);
  if (it == t.end()) fail(codes::InvalidPipelineOperator, "Unrecognized expression '" + op + "'");
  n.fn = it->second.fn;
  bool named = it->second.named;
  if (op == "$cond" && arg.is_document()) named = true;
  // Only an object with a "date" key is the named form. Another object, such as {"$toDate": "$s"},
  // is an expression that yields the date and becomes a single operand.
  if (is_date_part(op) && arg.is_document() && arg.as_document().get("date")) named = true;
  // The short form {"$getField": "a"} records only the field argument. No "input" key is added, so
  // the operator has to cope with its absence.
  if (op == "$getField" && arg.is_string()) {
    n.named_form = true;
    n.keys.push_back("field");
    n.kids.push_back(parse_node(arg));
    return n;
  }
  if (named) {
    if (!arg.is_document()) fail(codes::FailedToParse, op + " requires an object as an argument");
    n.named_form = true;
    if (op == "$switch") parse_switch(n, arg);
    else if (op == "$let") parse_let(n, arg);
    else parse_named(n, op, arg);
    return n;
  }
  // An array is the list of operands, so {"$size": "$a"} and {"$size": ["$a"]} parse alike. To
  // pass an array literal as one operand, it must be wrapped in a second array.
  if (arg.is_array()) {
    for (auto& e : arg.as_array()) n.kids.push_back(parse_node(e));
  } else {
    n.kids.push_back(parse_node(arg));
  }
  return n;
}

// Decides the node kind from the shape of the value and recurses into arrays and objects. Errors
// in structure surface here, before any document is seen. Literal nodes do not set a kind and so
// depend on the default one of ExprNode.
ExprNode parse_node(const Value& desc) {
  ExprNode n;
  if (desc.is_string()) {
    const std::string& s = desc.as_string();
    // Must come before the test for a single dollar sign, which would take "$$item" as a field
    // named "$item". For "$$item.price.net" the name is item and the path is price, net.
    if (s.size() >= 2 && s[0] == '$' && s[1] == '$') {
      n.kind = ExprNode::Var;
      auto parts = split_dots(s.substr(2));
      n.name = parts[0];
      n.path.assign(parts.begin() + 1, parts.end());
      // CURRENT shares the Root kind, so both names read the document passed to the evaluation and
      // bindings of these names are not consulted.
      n.var_kind = n.name == "ROOT" || n.name == "CURRENT" ? ExprNode::Root
                   : n.name == "REMOVE"                    ? ExprNode::Remove
                   : n.name == "NOW"                       ? ExprNode::Now
                                                           : ExprNode::User;
      // With no active scope the check is put off until evaluation, where ev raises the same
      // error.
      if (n.var_kind == ExprNode::User && VariableScope::active() && !VariableScope::defined(n.name))
        fail(codes::UndefinedVariable, "Use of undefined variable: " + n.name);
      return n;
    }
    if (!s.empty() && s[0] == '$') {
      if (s.size() == 1) fail(16872, "'$' by itself is not a valid FieldPath");
      n.kind = ExprNode::Field;
      n.path = split_dots(s.substr(1));
      return n;
    }
    n.literal = desc;
    return n;
  }
  if (desc.is_array()) {
    n.kind = ExprNode::ArrayLit;
    for (auto& e : desc.as_array()) n.kids.push_back(parse_node(e));
    return n;
  }
  if (desc.is_document()) {
    const Document& d = desc.as_document();
    // The first key alone decides whether this is an operator. So {"$add": [1, 2], "a": 1} fails
    // with 15983 for having two fields, while {"a": 1, "$add": [1, 2]} is read as an object and
    // fails with 16410. An empty object is a valid expression that builds an empty document.
    if (!d.empty() && !d.begin()->first.empty() && d.begin()->first[0] == '$') {
      if (d.size() != 1)
        fail(15983, "an expression specification must contain exactly one field, the name of the expression. Found " +
                        std::to_string(d.size()) + " fields");
      return parse_op(d.begin()->first, d.begin()->second);
    }
    n.kind = ExprNode::Object;
    for (auto& [k, v] : d) {
      if (!k.empty() && k[0] == '$') fail(16410, "FieldPath field names may not start with '$'");
      n.keys.push_back(k);
      n.kids.push_back(parse_node(v));
    }
    return n;
  }
  n.literal = desc;
  return n;
}

// A dotted key inside an expression object ({"a.b": ...}) builds nested documents.
void set_object_member(Document& d, const std::string& key, Value v) {
  // Splits at the first dot and recurses for the rest, so "a.b" and "a.c" end up side by side in
  // one document under a.
  size_t dot = key.find('.');
  if (dot == std::string::npos) {
    d.set(key, std::move(v));
    return;
  }
  std::string head = key.substr(0, dot);
  Value* sub = d.get(head);
  if (!sub || !sub->is_document()) {
    // A value under this name that is not a document is replaced: setting a to 5 and then a.b to 1
    // leaves {a: {b: 1}}.
    d.set(head, Value(Document{}));
    // Looked up again because the earlier pointer may be null or date from before the set.
    sub = d.get(head);
  }
  set_object_member(sub->as_document(), key.substr(dot + 1), std::move(v));
}

// Evaluates a node into a value the caller owns, with nullopt for missing. Operators call back
// into it for their operands, so the recursion follows the nesting of the expression.
Opt ev(const ExprNode& n, const Document& root, Variables& vars) {
  switch (n.kind) {
    case ExprNode::Literal:
      return n.literal;
    case ExprNode::Field:
      return doc_path(root, n.path);
    case ExprNode::Var: {
      const Value* base = nullptr;
      Value tmp;
      if (n.var_kind == ExprNode::Root) {
        if (n.path.empty()) return Value(root);
        return doc_path(root, n.path);
      }
      if (n.var_kind == ExprNode::Remove) return std::nullopt;
      if (n.var_kind == ExprNode::Now) {
        // A bound NOW wins over the environment's time, which wins over the system clock. With an
        // environment, each use within an evaluation sees the same time; with the clock, two uses
        // may differ.
        if (const Value* v = vars.find("NOW")) {
          base = v;
        } else {
          int64_t ms = vars.env() ? vars.env()->now.ms
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
          tmp = Value(core::DateTime{ms});
          base = &tmp;
        }
      } else {
        base = vars.find(n.name);
        if (!base) fail(codes::UndefinedVariable, "Use of undefined variable: " + n.name);
        // Turns the marker back into a real missing value, so that it does not leak into results.
        if (is_missing_marker(*base)) return std::nullopt;
        // A copy of a bound array or text ($reduce's $$value handed on unchanged) is built too.
        if (n.path.empty() && base->is_array()) charge_values(vars, base->as_array().size());
        else if (n.path.empty() && base->is_string()) vars.charge(base->as_string().size());
      }
      if (n.path.empty()) return *base;
      return get_agg_path(*base, n.path);
    }
    case ExprNode::Object: {
      // Charged before anything is built, so an oversized object fails before its fields are
      // computed. The charge counts one Value per field; nested results charge for themselves.
      charge_values(vars, n.keys.size());
      Document out;
      for (size_t i = 0; i < n.keys.size(); ++i) {
        Opt v = ev(n.kids[i], root, vars);
        // A missing value leaves its field out altogether, so {"a": "$x"} on a document without x
        // gives an empty document.
        if (v) set_object_member(out, n.keys[i], std::move(*v));
      }
      return Value(std::move(out));
    }
    case ExprNode::ArrayLit: {
      charge_values(vars, n.kids.size());
      Array out;
      out.reserve(n.kids.size());
      for (auto& k : n.kids) {
        Opt v = ev(k, root, vars);
        // Unlike object fields, a missing element becomes null, so the positions of the others are
        // kept: ["$x", 1] without x gives [null, 1].
        out.push_back(v ? std::move(*v) : Value(nullptr));
      }
      return Value(std::move(out));
    }
    case ExprNode::Op:
      // The operator receives its operands unevaluated and decides itself which to evaluate, as
      // op_convert does with onError.
      return n.fn(n, root, vars);
  }
  return std::nullopt;
}

// True when the tree reads no field and no variable and contains no $rand, so that its value
// depends on neither document nor bindings. The test is cautious: a $let whose body uses its own
// variable counts as not constant, even if all its inputs are literals.
bool constant_node(const ExprNode& n) {
  switch (n.kind) {
    case ExprNode::Literal:
      return true;
    case ExprNode::Field:
    case ExprNode::Var:
      return false;
    case ExprNode::Op:
      // $rand has no field or variable in its tree, so it must be excluded by name.
      if (n.name == "$rand") return false;
      [[fallthrough]];
    default:
      for (auto& k : n.kids)
        if (!constant_node(k)) return false;
      return true;
  }
}

}  // namespace ops

using namespace ops;

Expression::Expression() {
  // An expression that evaluates to missing: $$REMOVE.
  auto n = std::make_shared<ExprNode>();
  n->kind = ExprNode::Var;
  n->name = "REMOVE";
  n->var_kind = ExprNode::Remove;
  node_ = n;
}
// Parsing happens entirely here, so a malformed expression throws from the constructor.
Expression::Expression(const Value& desc) : node_(std::make_shared<ExprNode>(parse_node(desc))) {}
Expression::~Expression() = default;
// Copies share the parsed tree through the shared pointer, which makes them cheap.
Expression::Expression(const Expression&) = default;
Expression& Expression::operator=(const Expression&) = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

namespace {
// Lowers the depth on every way out, including exceptions. If a throw left the depth above zero,
// later top-level evaluations with the same Variables would not reset the budget and would go on
// adding to the old total.
struct DepthGuard {
  int& depth;
  ~DepthGuard() { --depth; }
};
}  // namespace

// A top-level evaluation starts the build budget again; nested ones share their caller's.
std::optional<Value> Expression::evaluate(const Document& root, Variables& vars) const {
  // The old depth is tested, so only the outermost call sees 0 and clears the total. An expression
  // evaluated from inside another adds to the same total, which keeps nesting from getting round
  // the limit.
  if (vars.depth_++ == 0) vars.built_ = 0;
  DepthGuard g{vars.depth_};
  return ev(*node_, root, vars);
}

// Returns a pointer to the value, or null when it is missing. A computed value is stored in tmp,
// while a borrowed one points into the document, the expression or a variable and leaves tmp
// untouched. Callers must use the returned pointer rather than tmp, and keep all of these alive
// while they do.
const Value* Expression::evaluate_ref(const Document& root, Variables& vars, std::optional<Value>& tmp) const {
  if (vars.depth_++ == 0) vars.built_ = 0;
  DepthGuard g{vars.depth_};
  Ref r = ev_ref(*node_, root, vars);
  if (!r) return nullptr;
  if (r.borrowed()) return r.get();
  tmp = r.take();
  return &*tmp;
}

bool Expression::is_constant() const { return constant_node(*node_); }

}  // namespace docstore::query
