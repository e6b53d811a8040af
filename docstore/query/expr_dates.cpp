// Date operators.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- dates ---------------------------------------------------------------------------------------

int64_t zone_of(const ExprNode& n, const Document& r, Variables& vars, bool& null_out) {
  const ExprNode* tz = n.arg("timezone");
  // Reset first, so callers may pass an uninitialised bool. When it comes back true the returned 0
  // is not an offset, and the caller has to test the flag before using it.
  null_out = false;
  if (!tz) return 0;
  Opt z = ev(*tz, r, vars);
  if (nullish(z)) {
    null_out = true;
    return 0;
  }
  if (!z->is_string()) fail(40517, "timezone must evaluate to a string");
  // The offset comes from the zone text alone, without the date being handled. "+05:30" is 5 *
  // 3600000 + 30 * 60000 = 19800000 ms.
  return dates::zone_offset_ms(z->as_string());
}

// Callers must deal with null before coming here, because a type other than date, ObjectId or
// timestamp ends in error 16006. The op text is used only in that message.
int64_t date_ms(const Value& v, const std::string& op) {
  if (v.is_datetime()) return v.as_datetime().ms;
  if (v.is_object_id()) return convert_to(v, "date").as_datetime().ms;
  if (v.is_opaque() && v.as_opaque().type() == BSON_TYPE_TIMESTAMP) return convert_to(v, "date").as_datetime().ms;
  fail(16006, "can't convert from BSON type " + std::string(type_name_of(v)) + " to Date");
}

// Date part operators: {$year: <date>} or {$year: {date, timezone}}.
template <int Part>
Opt op_datepart(const ExprNode& n, const Document& r, Variables& vars) {
  Opt d;
  int64_t off = 0;
  if (n.named_form) {
    const ExprNode* de = n.arg("date");
    if (!de) fail(40539, "missing 'date' argument to " + n.name);
    d = ev(*de, r, vars);
    bool tznull;
    off = zone_of(n, r, vars, tznull);
    // A null zone settles the result before date_ms looks at the date's type, so a number as the
    // date gives null here, not error 16006.
    if (tznull) return Value(nullptr);
  } else {
    d = one_arg(n, r, vars);
  }
  // Covers both forms: a null date gives null rather than an error.
  if (nullish(d)) return Value(nullptr);
  dates::Parts p = dates::parts(date_ms(*d, n.name), off);
  // Part is fixed at compile time, so each instantiation keeps a single case. The numbers tie
  // these cases to the instantiations at the end of the file and must change together with them.
  switch (Part) {
    case 0:
      return make_int(p.year);
    case 1:
      return Value(int32_t(p.month));
    case 2:
      return Value(int32_t(p.day));
    case 3:
      return Value(int32_t(p.hour));
    case 4:
      return Value(int32_t(p.minute));
    case 5:
      return Value(int32_t(p.second));
    case 6:
      return Value(int32_t(p.millisecond));
    case 7:
      return Value(int32_t(p.day_of_week));
    case 8:
      return Value(int32_t(p.day_of_year));
    // Sunday is 7 in this numbering: 2024-03-10 gives 7, and the same day at 20:00 UTC seen from
    // +05:30 is already Monday, 1.
    case 9:
      return Value(int32_t(p.iso_day_of_week));
    case 10:
      return Value(int32_t(p.week));
    case 11:
      return Value(int32_t(p.iso_week));
    default:
      return make_int(p.iso_year);
  }
}

// The rest of $dateFromString once its dateString has been read.
Opt datefromstring_read(const ExprNode& n, Ref s, const Document& r, Variables& vars) {
  static const std::string no_format;
  const std::string* fmt = &no_format;
  // Declared outside the if because fmt may point into the string it holds. Moving it inside would
  // leave fmt dangling by the time the text is parsed.
  Ref fv;
  if (auto* f = n.arg("format")) {
    fv = ev_ref(*f, r, vars);
    // A null format counts as no format given, whereas in $dateToString a null format makes the
    // whole result null.
    if (!nullish(fv)) {
      if (!fv->is_string()) fail(40684, "$dateFromString requires that 'format' be a string");
      fmt = &fv->as_string();
    }
  }
  bool tznull;
  // Read before the null test on the text, so a timezone of the wrong type fails even when
  // dateString is null.
  int64_t off = zone_of(n, r, vars, tznull);
  // A null text is decided ahead of a null zone, so onNull still applies when both are null.
  if (nullish(s)) {
    if (auto* on = n.arg("onNull")) return ev(*on, r, vars);
    return Value(nullptr);
  }
  if (tznull) return Value(nullptr);
  std::string err;
  // A wrong type is only recorded here, not thrown, so that it reaches onError just as unparsable
  // text does.
  if (!s->is_string()) {
    err = std::string("$dateFromString requires that 'dateString' be a string, found: ") + type_name_of(s);
  } else {
    auto ms = dates::parse(s->as_string(), *fmt, off);
    if (ms) return Value(core::DateTime{*ms});
    err = "Error parsing date string '" + s->as_string() + "'";
  }
  // onError covers the text alone. A bad format type or timezone has already failed above and does
  // not get here.
  if (auto* oe = n.arg("onError")) return ev(*oe, r, vars);
  fail(codes::ConversionFailure, err);
}

Opt op_datefromstring(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* ds = n.arg("dateString");
  if (!ds) fail(40542, "Missing 'dateString' parameter to $dateFromString");
  // The text is evaluated here and the rest left to the helper, which lets datetostring_plain pass
  // in a text it has already read.
  return datefromstring_read(n, ev_ref(*ds, r, vars), r, vars);
}

// Gives null unless the node is a literal string that dates::plain_format accepts. The pointer
// refers to the node's own literal, so it lasts only as long as that node is neither destroyed nor
// given another literal.
const std::string* plain_literal_format(const ExprNode* f) {
  if (!f || f->kind != ExprNode::Literal || !f->literal.is_string() || !dates::plain_format(f->literal.as_string()))
    return nullptr;
  return &f->literal.as_string();
}

const std::string kIsoFormat = "%Y-%m-%dT%H:%M:%S.%LZ";

// The rest of $dateToString once its date has been worked out.
Opt datetostring_of(const ExprNode& n, const Ref& d, const Document& r, Variables& vars) {
  const std::string* fmt = &kIsoFormat;
  // Keeps the evaluated format alive while fmt points into it, up to the final dates::format call.
  Ref fv;
  if (auto* f = n.arg("format")) {
    fv = ev_ref(*f, r, vars);
    // This return comes before the date is looked at, so a null format gives null even when the
    // date is null and onNull is present.
    if (nullish(fv)) return Value(nullptr);
    if (!fv->is_string()) fail(18533, "$dateToString requires that 'format' be a string");
    fmt = &fv->as_string();
  }
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  // onNull is tried before the null zone is considered, so a null date with a null zone still
  // gives the onNull value.
  if (nullish(d)) {
    if (auto* on = n.arg("onNull")) return ev(*on, r, vars);
    return Value(nullptr);
  }
  if (tznull) return Value(nullptr);
  return Value(dates::format(*fmt, date_ms(*d, "$dateToString"), off));
}

// A text rewritten from one plain format to another (both literal, no zone): the fields read are
// written straight back. Anything else the text is goes the whole way.
Opt datetostring_plain(const ExprNode& n, const ExprNode& from, const ExprNode& text, const std::string& in_fmt,
                       const std::string& out_fmt, const Document& r, Variables& vars) {
  // Evaluated once and then moved into the slower path if needed, so the text expression does not
  // run twice.
  Ref s = ev_ref(text, r, vars);
  if (s && s->is_string())
    if (auto f = dates::parse_plain(s->as_string(), in_fmt)) return Value(dates::format_plain(out_fmt, *f));
  // Null, non-string and unparsable texts all land here, which keeps onNull, onError and the error
  // codes the same as for the unprepared expression.
  return datetostring_of(n, datefromstring_read(from, std::move(s), r, vars), r, vars);
}

Opt op_datetostring(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* de = n.arg("date");
  if (!de) fail(18628, "Missing 'date' parameter to $dateToString");
  return datetostring_of(n, ev_ref(*de, r, vars), r, vars);
}

// $dateToString of a $dateFromString, both of plain literal formats and no zone, chosen when the
// expression is parsed. Its literal holds where the arguments are, one byte each: the date in
// n.kids, the dateString and format in the date's kids, n's format (0xff: none, ISO).
Opt op_datetostring_plain(const ExprNode& n, const Document& r, Variables& vars) {
  // Unpacks the positions written by prepare_datetostring. Nothing is checked again here, so this
  // operator must only be installed together with the literal packed there.
  const auto at = static_cast<uint64_t>(n.literal.as_int64());
  const ExprNode& de = n.kids[at & 0xff];
  const ExprNode& ds = de.kids[(at >> 8) & 0xff];
  const std::string& in_fmt = de.kids[(at >> 16) & 0xff].literal.as_string();
  const size_t out = (at >> 24) & 0xff;
  const std::string& out_fmt = out == 0xff ? kIsoFormat : n.kids[out].literal.as_string();
  return datetostring_plain(n, de, ds, in_fmt, out_fmt, r, vars);
}

// Swaps in the direct text-to-text operator when the shape allows it. Each early return leaves the
// node untouched, so it goes on running its general operator.
void prepare_datetostring(ExprNode& n) {
  auto index = [](const ExprNode& p, const char* key) -> uint64_t {
    // Relies on keys and kids running in parallel, so that a key's position is also its argument's
    // position.
    for (size_t i = 0; i < p.keys.size(); ++i)
      if (p.keys[i] == key) return i;
    return 0xff;
  };
  const uint64_t d = index(n, "date");
  // Positions must fit in one byte with 0xff kept free to mean absent, hence the limit on kids. A
  // timezone rules the shortcut out because the fields would have to be shifted, not copied.
  if (d == 0xff || n.kids.size() >= 0xff || n.arg("timezone")) return;
  const ExprNode& de = n.kids[d];
  // Comparing fn works only if the inner node already has its operator set, so children have to be
  // prepared before their parent.
  if (de.kind != ExprNode::Op || de.fn != op_datefromstring || de.kids.size() >= 0xff || de.arg("timezone")) return;
  const uint64_t ds = index(de, "dateString"), in = index(de, "format"), out = index(n, "format");
  // The inner format is required, while the outer one may be absent and then falls back to
  // kIsoFormat.
  if (ds == 0xff || in == 0xff || !plain_literal_format(&de.kids[in])) return;
  if (out != 0xff && !plain_literal_format(&n.kids[out])) return;
  // With date and dateString at 0 and both formats at 1, this is 1 << 16 | 1 << 24 = 16842752. An
  // absent outer format sets the top byte to 0xff, giving a value beyond int32, so the 64-bit type
  // matters.
  n.literal = Value(static_cast<int64_t>(d | ds << 8 | in << 16 | out << 24));
  n.fn = op_datetostring_plain;
}

// A missing argument is an error, but a null one returns an empty string with null_out set. That
// empty string is not a unit, so callers test the flag before using it.
std::string unit_arg(const ExprNode& n, const char* key, const Document& r, Variables& vars, bool& null_out) {
  const ExprNode* u = n.arg(key);
  if (!u) fail(5439007, n.name + " requires '" + key + "'");
  Opt v = ev(*u, r, vars);
  null_out = nullish(v);
  if (null_out) return {};
  if (!v->is_string()) fail(5439013, n.name + " requires '" + key + "' to be a string");
  return v->as_string();
}

int start_of_week_arg(const ExprNode& n, const Document& r, Variables& vars) {
  if (auto* s = n.arg("startOfWeek")) {
    Opt v = ev(*s, r, vars);
    if (!nullish(v)) {
      if (!v->is_string()) fail(5439015, "startOfWeek must be a string");
      return dates::weekday_number(v->as_string());
    }
  }
  // Absent and null both end up here, so a null startOfWeek does not make the result null.
  return 1;
}

Opt op_datetrunc(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* de = n.arg("date");
  if (!de) fail(5439005, "$dateTrunc requires 'date'");
  Opt d = ev(*de, r, vars);
  bool unull, tznull;
  std::string unit = unit_arg(n, "unit", r, vars, unull);
  int64_t bin = 1;
  if (auto* b = n.arg("binSize")) {
    Opt bv = ev(*b, r, vars);
    // Returns at once, so with a null binSize the timezone and startOfWeek are not evaluated and
    // cannot raise their errors.
    if (nullish(bv)) return Value(nullptr);
    if (!bv->is_number()) fail(5439017, "$dateTrunc requires 'binSize' to be a positive integer");
    bin = as_int(*bv);
  }
  int64_t off = zone_of(n, r, vars, tznull);
  int sow = start_of_week_arg(n, r, vars);
  // Tested after the arguments have been read, so a wrongly typed zone or unit is reported even
  // when the date is null.
  if (nullish(d) || unull || tznull) return Value(nullptr);
  // Bins and zones act on local time: 20:07 with unit minute and bin 5 becomes 20:05, and a day in
  // +05:30 starts at 18:30 UTC of the day before.
  return Value(core::DateTime{dates::trunc(date_ms(*d, "$dateTrunc"), unit, bin, off, sow)});
}

// Shared by $dateAdd and $dateSubtract, which differ only in sign: 1 adds the amount and -1 takes
// it away.
Opt dateadd_impl(const ExprNode& n, const Document& r, Variables& vars, int sign) {
  const ExprNode *sd = n.arg("startDate"), *am = n.arg("amount");
  if (!sd || !am) fail(5166402, n.name + " requires startDate, unit and amount");
  Opt d = ev(*sd, r, vars), a = ev(*am, r, vars);
  bool unull, tznull;
  std::string unit = unit_arg(n, "unit", r, vars, unull);
  int64_t off = zone_of(n, r, vars, tznull);
  if (nullish(d) || nullish(a) || unull || tznull) return Value(nullptr);
  // A double passes if it has no fraction, so 2.0 is accepted and 2.5 refused. NaN is refused too,
  // since it differs from itself.
  if (!a->is_number() || (a->is_double() && a->as_double() != std::trunc(a->as_double())))
    fail(5166403, n.name + " requires an integer 'amount'");
  // Months are calendar steps rather than fixed lengths: 2024-01-31 plus one month gives
  // 2024-02-29.
  return Value(core::DateTime{dates::add(date_ms(*d, n.name), unit, sign * as_int(*a), off)});
}
Opt op_dateadd(const ExprNode& n, const Document& r, Variables& vars) { return dateadd_impl(n, r, vars, 1); }
Opt op_datesubtract(const ExprNode& n, const Document& r, Variables& vars) { return dateadd_impl(n, r, vars, -1); }

Opt op_datediff(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *sd = n.arg("startDate"), *ed = n.arg("endDate");
  if (!sd || !ed) fail(5166302, "$dateDiff requires startDate, endDate and unit");
  Opt a = ev(*sd, r, vars), b = ev(*ed, r, vars);
  bool unull, tznull;
  std::string unit = unit_arg(n, "unit", r, vars, unull);
  int64_t off = zone_of(n, r, vars, tznull);
  int sow = start_of_week_arg(n, r, vars);
  if (nullish(a) || nullish(b) || unull || tznull) return Value(nullptr);
  // Counts unit boundaries crossed, not whole units elapsed: from 2024-01-31 to 2024-02-01 is 1
  // month although only a day has passed.
  return Value(dates::diff(date_ms(*a, "$dateDiff"), date_ms(*b, "$dateDiff"), unit, off, sow));
}

Opt op_datetoparts(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* de = n.arg("date");
  if (!de) fail(40522, "missing 'date' argument to $dateToParts");
  Opt d = ev(*de, r, vars);
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  bool iso = false;
  if (auto* i = n.arg("iso8601")) iso = truthy(ev(*i, r, vars));
  if (nullish(d) || tznull) return Value(nullptr);
  // Parts are those of the local time: 2024-03-05 20:00 UTC in +05:30 gives day 6, hour 1, minute
  // 30.
  dates::Parts p = dates::parts(date_ms(*d, "$dateToParts"), off);
  Document out;
  // The two calendars use different field names and are not mixed. The append order is the field
  // order of the result.
  if (iso) {
    out.append("isoWeekYear", make_int(p.iso_year));
    out.append("isoWeek", Value(int32_t(p.iso_week)));
    out.append("isoDayOfWeek", Value(int32_t(p.iso_day_of_week)));
  } else {
    out.append("year", make_int(p.year));
    out.append("month", Value(int32_t(p.month)));
    out.append("day", Value(int32_t(p.day)));
  }
  out.append("hour", Value(int32_t(p.hour)));
  out.append("minute", Value(int32_t(p.minute)));
  out.append("second", Value(int32_t(p.second)));
  out.append("millisecond", Value(int32_t(p.millisecond)));
  return Value(std::move(out));
}

Opt op_datefromparts(const ExprNode& n, const Document& r, Variables& vars) {
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  auto get = [&](const char* k, int64_t dflt, bool& null) -> int64_t {
    const ExprNode* e = n.arg(k);
    // An absent part takes its default, which is different from a part that is present but null.
    if (!e) return dflt;
    Opt v = ev(*e, r, vars);
    if (nullish(v)) {
      null = true;
      return 0;
    }
    if (!v->is_number()) fail(40515, std::string("'") + k + "' must evaluate to an integer");
    return as_int(*v);
  };
  // Starts from the zone's flag and is only ever raised by get, so a null found early is not lost
  // while later parts are read.
  bool null = tznull;
  // Presence alone picks the calendar. If both isoWeekYear and year are given, the ISO branch runs
  // and year, month and day are not evaluated.
  bool iso = n.arg("isoWeekYear") != nullptr;
  auto range = [](int64_t v, int64_t lo, int64_t hi, const char* what) {
    // Both ends are allowed: year 9999 passes and 10000 fails with 31034.
    if (v < lo || v > hi)
      fail(31034, std::string("'") + what + "' must evaluate to a value in the range [" + std::to_string(lo) + ", " +
                      std::to_string(hi) + "]");
    return v;
  };
  if (!iso && !n.arg("year")) fail(40516, "$dateFromParts requires either 'year' or 'isoWeekYear'");
  // The limits are far wider than a clock's, so hour 25 or minute -5 is passed on to the date
  // builder instead of being refused.
  int64_t H = range(get("hour", 0, null), -32768, 32767, "hour"),
          M = range(get("minute", 0, null), -32768, 32767, "minute"),
          S = range(get("second", 0, null), -32768, 32767, "second"),
          L = range(get("millisecond", 0, null), -32768, 32767, "millisecond");
  if (iso) {
    int64_t y = range(get("isoWeekYear", 1970, null), 1, 9999, "isoWeekYear"),
            w = range(get("isoWeek", 1, null), -32768, 32767, "isoWeek"),
            d = range(get("isoDayOfWeek", 1, null), -32768, 32767, "isoDayOfWeek");
    if (null) return Value(nullptr);
    return Value(core::DateTime{dates::from_iso_parts(y, w, d, H, M, S, L, off)});
  }
  int64_t y = range(get("year", 1970, null), 1, 9999, "year"), m = range(get("month", 1, null), -32768, 32767, "month"),
          d = range(get("day", 1, null), -32768, 32767, "day");
  if (null) return Value(nullptr);
  // The parts are read as local time: 2024-03-06 in Asia/Kolkata becomes 2024-03-05T18:30:00Z.
  return Value(core::DateTime{dates::from_parts(y, m, d, H, M, S, L, off)});
}

// The table's operators.
template Opt op_datepart<0>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<1>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<2>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<3>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<4>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<5>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<6>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<7>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<8>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<9>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<10>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_datepart<11>(const ExprNode& n, const Document& r, Variables& vars);
// 12 has no case of its own and takes the switch's default, the ISO year. The template body lives
// in this source file, so a new part needs a line here as well as a case, or its users will not
// link.
template Opt op_datepart<12>(const ExprNode& n, const Document& r, Variables& vars);

}  // namespace docstore::query::ops
