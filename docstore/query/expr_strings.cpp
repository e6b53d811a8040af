// String and regular expression operators.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- strings -----------------------------------------------------------------------------------

Opt op_concat(const ExprNode& n, const Document& r, Variables& vars) {
  std::string out;
  for (auto& k : n.kids) {
    Opt v = ev(k, r, vars);
    // The first null or missing argument ends the work, so later ones are neither evaluated nor
    // type-checked: ["a", null, 5] gives null, but ["a", 5, null] fails on the 5.
    if (nullish(v)) return Value(nullptr);
    if (!v->is_string())
      fail(codes::Location16702, std::string("$concat only supports strings, not ") + type_name_of(v));
    vars.charge(v->as_string().size());
    out += v->as_string();
  }
  return Value(std::move(out));
}

// Lenient reading for operators that accept more than strings: null and missing become an empty
// string, numbers and dates are converted to text, and other types fail with op in the message.
// $toUpper of null is therefore "" and not null.
std::string str_arg(const Opt& v, const std::string& op) {
  if (nullish(v)) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_number() || v->is_datetime()) return convert_to(*v, "string").as_string();
  fail(16007, op + " requires a string argument, found: " + type_name_of(v));
}

Opt op_tolower(const ExprNode& n, const Document& r, Variables& vars) {
  std::string s = str_arg(one_arg(n, r, vars), "$toLower");
  // Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
  // negative values other than EOF, which bytes above 127 could become.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Value(std::move(s));
}
Opt op_toupper(const ExprNode& n, const Document& r, Variables& vars) {
  std::string s = str_arg(one_arg(n, r, vars), "$toUpper");
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Value(std::move(s));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", stored as C3 A9,
// counts once.
size_t cp_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
// Byte offset of code point index k (or s.size()).
size_t cp_offset(const std::string& s, int64_t k) {
  // Walks the bytes and counts the ones that start a code point. In "aéb" (61 C3 A9 62) index 2
  // gives byte 3, and index 3, one past the end, gives 4.
  size_t i = 0;
  int64_t seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == k) return i;
      ++seen;
    }
    ++i;
  }
  return s.size();
}

Opt op_strlenbytes(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  // Null and missing fail here, unlike in the operators that read their argument through str_arg.
  if (!v || !v->is_string())
    fail(34473, std::string("$strLenBytes requires a string argument, found: ") + type_name_of(v));
  return make_int(static_cast<int64_t>(v->as_string().size()));
}
Opt op_strlencp(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_string())
    fail(34471, std::string("$strLenCP requires a string argument, found: ") + type_name_of(v));
  return make_int(static_cast<int64_t>(cp_count(v->as_string())));
}

Opt substr_impl(const ExprNode& n, const Document& r, Variables& vars, bool cp) {
  need_args(n, 3);
  auto a = ev_all(n, r, vars);
  std::string s = str_arg(a[0], n.name);
  // Only the string may be null, which reads as empty; the two positions must be present and
  // numeric.
  if (!is_num(a[1]) || !is_num(a[2])) fail(16034, n.name + ": starting index and length must be numeric");
  int64_t start = as_int(*a[1]), len = as_int(*a[2]);
  if (cp) {
    if (start < 0) fail(34455, "$substrCP: starting index must be non-negative");
    if (len < 0) fail(34456, "$substrCP: length must be non-negative");
    // Both ends are turned into byte offsets, so characters stay whole: "aéb" with start 1 and
    // length 1 gives bytes 1 to 3, "é". Positions past the end clamp to the string's size.
    size_t b = cp_offset(s, start), e = cp_offset(s, start + len);
    return Value(s.substr(b, e - b));
  }
  // A start outside the string gives an empty result; without this check std::string::substr would
  // throw for a start beyond the size.
  if (start < 0 || static_cast<size_t>(start) >= s.size()) return Value("");
  // A negative length means the rest of the string.
  size_t l = len < 0 ? std::string::npos : static_cast<size_t>(len);
  return Value(s.substr(static_cast<size_t>(start), l));
}
Opt op_substr(const ExprNode& n, const Document& r, Variables& vars) { return substr_impl(n, r, vars, false); }
Opt op_substrcp(const ExprNode& n, const Document& r, Variables& vars) { return substr_impl(n, r, vars, true); }

Opt op_split(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0])) return Value(nullptr);
  if (!a[0]->is_string()) fail(40085, "$split requires an expression that evaluates to a string as a first argument");
  if (!a[1] || !a[1]->is_string())
    fail(40086, "$split requires an expression that evaluates to a string as a second argument");
  // These references point at values reached through a, so a must stay alive until the loop is
  // done.
  const std::string &s = a[0]->as_string(), &d = a[1]->as_string();
  // An empty separator would match at start every time without moving it, and the loop below would
  // never end.
  if (d.empty()) fail(40087, "$split requires a non-empty separator");
  Array out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(d, start);
    charge_values(vars, 1);
    // The piece is stored before the exit test, so the text after the last separator is kept even
    // when empty: "a,b," split on "," gives "a", "b" and "".
    out.push_back(Value(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + d.size();
  }
  return Value(std::move(out));
}

Opt op_strcasecmp(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  // Null and missing read as empty strings, so null compared with "" gives 0.
  std::string x = str_arg(a[0], "$strcasecmp"), y = str_arg(a[1], "$strcasecmp");
  for (auto& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : y) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int c = x.compare(y);
  // std::string::compare promises only a sign, so the result is reduced to -1, 0 or 1.
  return Value(static_cast<int32_t>(c < 0 ? -1 : c > 0 ? 1 : 0));
}

Opt trim_impl(const ExprNode& n, const Document& r, Variables& vars, bool left, bool right) {
  const ExprNode* in = n.arg("input");
  if (!in) fail(50695, n.name + " requires an 'input' parameter");
  Opt v = ev(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_string()) fail(50699, n.name + " requires its input to be a string");
  // The zero byte is appended on its own because a C string literal converted to std::string stops
  // at the first one.
  std::string chars = std::string(" \t\n\v\f\r") + '\0';
  if (auto* c = n.arg("chars")) {
    Opt cv = ev(*c, r, vars);
    if (nullish(cv)) return Value(nullptr);
    if (!cv->is_string()) fail(50700, n.name + " requires 'chars' to be a string");
    // Given characters replace the default set and do not add to it, so whitespace stays unless it
    // is listed. Matching is per byte.
    chars = cv->as_string();
  }
  const std::string& s = v->as_string();
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && chars.find(s[b]) != std::string::npos) ++b;
  // The e > b test stops the right scan where the left one ended, so a string made up wholly of
  // trimmed characters gives "" and the length below cannot go negative.
  if (right)
    while (e > b && chars.find(s[e - 1]) != std::string::npos) --e;
  return Value(s.substr(b, e - b));
}
Opt op_trim(const ExprNode& n, const Document& r, Variables& vars) { return trim_impl(n, r, vars, true, true); }
Opt op_ltrim(const ExprNode& n, const Document& r, Variables& vars) { return trim_impl(n, r, vars, true, false); }
Opt op_rtrim(const ExprNode& n, const Document& r, Variables& vars) { return trim_impl(n, r, vars, false, true); }

Opt index_of_str(const ExprNode& n, const Document& r, Variables& vars, bool cp) {
  if (n.kids.size() < 2 || n.kids.size() > 4) fail(28667, n.name + " takes 2 to 4 arguments");
  auto a = ev_all(n, r, vars);
  if (nullish(a[0])) return Value(nullptr);
  if (!a[0]->is_string()) fail(40091, n.name + " requires a string as the first argument");
  if (!a[1] || !a[1]->is_string()) fail(40092, n.name + " requires a string as the second argument");
  const std::string &s = a[0]->as_string(), &sub = a[1]->as_string();
  // An optional bound that is not numeric, null included, is ignored in favour of its default: the
  // start or the end of the string.
  int64_t start = a.size() > 2 && is_num(a[2]) ? as_int(*a[2]) : 0;
  int64_t end = a.size() > 3 && is_num(a[3]) ? as_int(*a[3]) : static_cast<int64_t>(cp ? cp_count(s) : s.size());
  if (start < 0 || end < 0) fail(40097, n.name + " index must be non-negative");
  // Bounds past the end are clamped to the string's size, in code points through cp_offset and in
  // bytes through std::min.
  size_t bs = cp ? cp_offset(s, start) : static_cast<size_t>(std::min<int64_t>(start, s.size()));
  size_t be = cp ? cp_offset(s, end) : static_cast<size_t>(std::min<int64_t>(end, s.size()));
  if (bs > be) return Value(int32_t{-1});
  // Cutting the text at be keeps a match from running past the end bound: "c" in "abcabc" with
  // bounds 3 and 5 searches "abcab" from byte 3 and gives -1.
  size_t p = s.substr(0, be).find(sub, bs);
  if (p == std::string::npos || p + sub.size() > be) return Value(int32_t{-1});
  // The byte position is converted back to code points: "a" in "éa" is found at byte 2 and
  // reported as 1.
  if (cp) return make_int(static_cast<int64_t>(cp_count(s.substr(0, p))));
  return make_int(static_cast<int64_t>(p));
}
Opt op_indexofbytes(const ExprNode& n, const Document& r, Variables& vars) { return index_of_str(n, r, vars, false); }
Opt op_indexofcp(const ExprNode& n, const Document& r, Variables& vars) { return index_of_str(n, r, vars, true); }

Opt replace_impl(const ExprNode& n, const Document& r, Variables& vars, bool all) {
  const ExprNode *in = n.arg("input"), *fi = n.arg("find"), *re = n.arg("replacement");
  if (!in || !fi || !re) fail(51065, n.name + " requires input, find and replacement");
  Opt s = ev(*in, r, vars), f = ev(*fi, r, vars), p = ev(*re, r, vars);
  // All three arguments are already evaluated, so an error in one surfaces even if another is
  // null. Null is tested before the types, so it wins over a wrong type.
  if (nullish(s) || nullish(f) || nullish(p)) return Value(nullptr);
  if (!s->is_string() || !f->is_string() || !p->is_string()) fail(51746, n.name + " requires strings");
  std::string out = s->as_string();
  const std::string &find = f->as_string(), &rep = p->as_string();
  vars.charge(out.size() + rep.size());
  if (!all) {
    size_t pos = out.find(find);
    // Only the first match changes. An empty find matches at 0, which puts the replacement in
    // front of the text.
    if (pos != std::string::npos) out.replace(pos, find.size(), rep);
    return Value(std::move(out));
  }
  // Handled apart because the search loop would not advance on an empty match. The replacement
  // goes before, between and after the bytes: "ab" with "-" gives "-a-b-".
  if (find.empty()) {
    vars.charge((out.size() + 1) * (rep.size() + 1));
    std::string res = rep;
    for (char c : out) res += std::string(1, c) + rep;
    return Value(std::move(res));
  }
  std::string res;
  size_t start = 0;
  while (true) {
    size_t pos = out.find(find, start);
    if (pos == std::string::npos) break;
    vars.charge(pos - start + rep.size());
    res += out.substr(start, pos - start) + rep;
    // The search resumes after the match in the source text, so inserted text is not searched
    // again: replacing "a" with "aa" in "aaa" gives six letters and stops.
    start = pos + find.size();
  }
  res += out.substr(start);
  return Value(std::move(res));
}
Opt op_replaceone(const ExprNode& n, const Document& r, Variables& vars) { return replace_impl(n, r, vars, false); }
Opt op_replaceall(const ExprNode& n, const Document& r, Variables& vars) { return replace_impl(n, r, vars, true); }

// mode 0: $regexMatch, 1: $regexFind, 2: $regexFindAll
Opt regex_impl(const ExprNode& n, const Document& r, Variables& vars, int mode) {
  const ExprNode *in = n.arg("input"), *rx = n.arg("regex"), *op = n.arg("options");
  if (!in || !rx) fail(31022, n.name + " requires 'input' and 'regex'");
  Opt s = ev(*in, r, vars), p = ev(*rx, r, vars);
  std::string options;
  if (op) {
    Opt o = ev(*op, r, vars);
    if (!nullish(o)) {
      if (!o->is_string()) fail(51106, n.name + " needs 'options' to be a string");
      options = o->as_string();
    }
  }
  // The answer for no match depends on the mode: false, null or an empty array.
  auto none = [&]() -> Opt {
    if (mode == 0) return Value(false);
    if (mode == 1) return Value(nullptr);
    return Value(Array{});
  };
  // A null pattern is answered before the input's type is looked at. A null input is answered only
  // after the pattern's type and options are checked, so a wrongly typed regex fails even then.
  if (nullish(p)) return none();
  std::string pattern;
  if (is_regex(*p)) {
    auto [pp, po] = regex_parts(*p);
    pattern = pp;
    if (!po.empty() && !options.empty()) fail(51107, n.name + ": options set in both regex and options");
    // Options stored in the regex value apply only when the options argument gave none; both being
    // set was refused just above.
    if (options.empty()) options = po;
  } else if (p->is_string()) {
    pattern = p->as_string();
  } else {
    fail(51105, n.name + " needs 'regex' to be of type string or regex");
  }
  if (nullish(s)) return none();
  if (!s->is_string()) fail(51104, n.name + " needs 'input' to be of type string");
  Regex re(pattern, options);
  const std::string& text = s->as_string();
  if (mode == 0) return Value(re.search(text));
  Array all;
  size_t start = 0;
  size_t cp_at = 0, cp_upto = 0;  // code points before byte cp_at, counted once across matches
  // The bound includes the size itself so that a pattern able to match empty text can still match
  // at the very end.
  while (start <= text.size()) {
    auto m = re.find(text, start);
    if (m.empty()) break;
    Array caps;
    // Entry 0 is the whole match, so captures start at 1. A group that took no part has a negative
    // offset and becomes null, which keeps later groups in their places.
    for (size_t i = 1; i < m.size(); ++i)
      caps.push_back(m[i].first < 0 ? Value(nullptr) : Value(text.substr(m[i].first, m[i].second - m[i].first)));
    Document d;
    d.append("match", Value(text.substr(m[0].first, m[0].second - m[0].first)));
    // Only the bytes since the previous match are counted. For "a" in "éaéa" the matches start at
    // bytes 2 and 5: the first adds 1 and gives idx 1, the second adds the 2 code points of "aé"
    // and gives idx 3.
    cp_upto += cp_count(text.substr(cp_at, static_cast<size_t>(m[0].first) - cp_at));
    cp_at = static_cast<size_t>(m[0].first);
    d.append("idx", make_int(static_cast<int64_t>(cp_upto)));
    d.append("captures", Value(std::move(caps)));
    if (mode == 1) return Value(std::move(d));
    charge_values(vars, 4 + m.size());
    all.push_back(Value(std::move(d)));
    // After an empty match the search moves on one byte, since restarting at the same place would
    // find it again forever.
    start = m[0].second > m[0].first ? static_cast<size_t>(m[0].second) : static_cast<size_t>(m[0].second) + 1;
  }
  // Reached in mode 1 only when nothing matched, as a match returns from inside the loop.
  if (mode == 1) return Value(nullptr);
  return Value(std::move(all));
}
Opt op_regexmatch(const ExprNode& n, const Document& r, Variables& vars) { return regex_impl(n, r, vars, 0); }
Opt op_regexfind(const ExprNode& n, const Document& r, Variables& vars) { return regex_impl(n, r, vars, 1); }
Opt op_regexfindall(const ExprNode& n, const Document& r, Variables& vars) { return regex_impl(n, r, vars, 2); }

}  // namespace docstore::query::ops
