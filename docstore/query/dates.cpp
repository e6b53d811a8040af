/*
 * Calendar arithmetic, parsing and formatting on milliseconds since 1970-01-01 UTC. An offset is
 * added to reach local time and subtracted on the way back: parts splits an instant into local
 * fields, and from_parts and from_iso_parts rebuild one. trunc, add and diff work on fixed-length
 * units by plain arithmetic and on months, quarters and years through those fields. parse and
 * format handle the full directive set, while parse_plain and format_plain take a shorter path
 * through Fields and rely on plain_format having accepted the format first.
 */
#include "docstore/query/dates.h"

#include <cstdio>

#include "docstore/query/error.h"

namespace docstore::query::dates {

namespace {

constexpr int64_t kDay = 86400000;
constexpr size_t kPlainMax = 64;  // longest plain format, so its output fits a buffer on the stack

// C++ division rounds toward zero, which would put times before 1970 in the wrong day. Here -1 ms
// divided by a day gives quotient 0, a remainder and differing signs, so the result is -1. b must
// not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Inverse of days_from_civil. Days are recounted from 0000-03-01 and split into 400-year eras of
// 146097 days; years start in March so that the leap day comes last. Day 0 becomes 719468: era 4,
// day 135080 of it, year 369, day 306 of that year, which is January 1 of 1970.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Subtracting 146096 first turns the truncating division into a floor for negative z.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
  // era, 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March here, so 10 and 11 are January and February, which belong to the next civil
  // year; the line below adds that year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Monday of ISO week 1 of iso year y, as days since epoch.
int64_t iso_week1_monday(int64_t y) {
  // January 4 always lies in ISO week 1, so the Monday on or before it starts the year. In 2024 it
  // is a Thursday, and three days back is January 1.
  int64_t jan4 = days_from_civil(y, 1, 4);
  int64_t dow = ((jan4 % 7) + 7 + 3) % 7;  // 0 = Monday (1970-01-01 was a Thursday)
  return jan4 - dow;
}

// Reads as many digits as it can up to max_n and moves i past them. With fewer than min_n it
// returns -1 and leaves out alone, though i may have moved. The count returned lets parse scale
// fractions. Callers ask for at most 9 digits, so v cannot overflow.
int digits(const std::string& s, size_t& i, int min_n, int max_n, int64_t& out) {
  int n = 0;
  int64_t v = 0;
  while (n < max_n && i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (n < min_n) return -1;
  out = v;
  return n;
}

// Reads Z or a signed offset such as +05, +0530 or +05:30, the last two giving 19800000 ms.
// Minutes are optional, but once a digit follows the hours there must be two.
bool parse_offset(const std::string& s, size_t& i, int64_t& off) {
  if (i >= s.size()) return false;
  if (s[i] == 'Z') {
    ++i;
    off = 0;
    return true;
  }
  if (s[i] != '+' && s[i] != '-') return false;
  int sign = s[i] == '-' ? -1 : 1;
  ++i;
  int64_t h = 0, m = 0;
  if (digits(s, i, 2, 2, h) < 0) return false;
  if (i < s.size() && s[i] == ':') ++i;
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (digits(s, i, 2, 2, m) < 0) return false;
  }
  off = sign * (h * 3600000 + m * 60000);
  return true;
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and 153 days per five months gives the day each one starts on.
  // January 1 yields (153 * 10 + 2) / 5 = 306, as in civil_from_days.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Knows a short list of names plus numeric offsets; other names, and an empty one, throw.
int64_t zone_offset_ms(const std::string& tz) {
  if (tz == "UTC" || tz == "GMT" || tz == "Z" || tz == "Etc/UTC" || tz == "Etc/GMT" || tz == "UCT") return 0;
  if (tz == "Asia/Kolkata" || tz == "Asia/Calcutta") return (5 * 60 + 30) * 60000;
  if (!tz.empty() && (tz[0] == '+' || tz[0] == '-')) {
    int sign = tz[0] == '-' ? -1 : 1;
    std::string d;
    for (size_t i = 1; i < tz.size(); ++i) {
      // A colon is accepted only between hours and minutes, as in +05:30.
      if (tz[i] == ':' && i == 3) continue;
      if (tz[i] < '0' || tz[i] > '9') {
        // Emptying the digits makes the length test below fail, so a stray character ends in the
        // throw.
        d.clear();
        break;
      }
      d += tz[i];
    }
    if (d.size() == 2 || d.size() == 4) {
      // "-0830" gives 8 hours and 30 minutes with sign -1, or -30600000 ms.
      int h = std::stoi(d.substr(0, 2)), m = d.size() == 4 ? std::stoi(d.substr(2, 2)) : 0;
      if (h <= 23 && m <= 59) return sign * (h * 3600000LL + m * 60000LL);
    }
  }
  throw Error(codes::Location40485, "unrecognized time zone identifier: \"" + tz + "\"");
}

Parts parts(int64_t ms_utc, int64_t offset_ms) { return parts(ms_utc, offset_ms, true); }

Parts parts(int64_t ms_utc, int64_t offset_ms, bool weeks) {
  int64_t local = ms_utc + offset_ms;
  int64_t days = floor_div(local, kDay);
  // Because days is floored, rem lies in 0 to kDay - 1 even before 1970: -1 ms is day -1 with
  // 86399999 ms left, or 1969-12-31 23:59:59.999.
  int64_t rem = local - days * kDay;
  Parts p{};
  unsigned m, d;
  civil_from_days(days, p.year, m, d);
  p.month = static_cast<int>(m);
  p.day = static_cast<int>(d);
  p.hour = static_cast<int>(rem / 3600000);
  p.minute = static_cast<int>(rem / 60000 % 60);
  p.second = static_cast<int>(rem / 1000 % 60);
  p.millisecond = static_cast<int>(rem % 1000);
  // Day 0 was a Thursday, number 4 when Sunday is 0. Adding 7 keeps the value non-negative for
  // earlier dates.
  int64_t wd = ((days % 7) + 7 + 4) % 7;  // 0 = Sunday
  p.day_of_week = static_cast<int>(wd) + 1;
  p.iso_day_of_week = wd == 0 ? 7 : static_cast<int>(wd);
  p.day_of_year = static_cast<int>(days - days_from_civil(p.year, 1, 1)) + 1;
  // The week fields need several more calendar conversions. A caller that passes false must not
  // read week, iso_week or iso_year.
  if (!weeks) return p;
  int64_t iy = p.year;
  // Days near New Year can belong to the neighbouring ISO year. 2021-01-01 lies before that year's
  // first Monday, January 4, so it falls in week 53 of 2020.
  if (days < iso_week1_monday(iy)) --iy;
  else if (days >= iso_week1_monday(iy + 1)) ++iy;
  p.iso_year = iy;
  p.iso_week = static_cast<int>((days - iso_week1_monday(iy)) / 7) + 1;
  // %U: week of year, the first Sunday starts week 1.
  int64_t jan1 = days_from_civil(p.year, 1, 1);
  int64_t jan1_wd = ((jan1 % 7) + 7 + 4) % 7;
  // The outer modulo gives 0 when January 1 is itself a Sunday. Days before the first Sunday are
  // in week 0.
  int64_t first_sunday = jan1 + (7 - jan1_wd) % 7;
  p.week = days < first_sunday ? 0 : static_cast<int>((days - first_sunday) / 7) + 1;
  return p;
}

// Out-of-range fields carry over instead of failing; callers that want strict dates check first.
int64_t from_parts(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second, int64_t ms,
                   int64_t offset_ms) {
  int64_t m0 = month - 1;
  year += floor_div(m0, 12);
  // Floor division also handles months below 1: month 14 of 2023 becomes February 2024, and month
  // 0 becomes December of the year before.
  m0 -= floor_div(m0, 12) * 12;
  // The day is added to the first of the month, so it may run past the month's end. parse uses
  // this to pass a day of the year with month 1.
  int64_t days = days_from_civil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  return days * kDay + hour * 3600000 + minute * 60000 + second * 1000 + ms - offset_ms;
}

int64_t from_iso_parts(int64_t iso_year, int64_t iso_week, int64_t iso_dow, int64_t hour, int64_t minute,
                       int64_t second, int64_t ms, int64_t offset_ms) {
  // Week 1, day 1 is the Monday that starts the ISO year; other weeks and days are counted on from
  // it.
  int64_t days = iso_week1_monday(iso_year) + (iso_week - 1) * 7 + (iso_dow - 1);
  return days * kDay + hour * 3600000 + minute * 60000 + second * 1000 + ms - offset_ms;
}

namespace {
void put(std::string& out, int64_t v, int width) {
  char buf[24];
  bool neg = v < 0;
  // Adding 1 before negating avoids overflow for INT64_MIN, whose magnitude does not fit in
  // int64_t.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  int n = 0;
  // Digits are collected lowest first and written out backwards. The do loop makes sure that zero
  // still yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) out += '-';
  // Padding counts digits only and the sign is extra: -5 at width 4 becomes -0005.
  for (int i = n; i < width; ++i) out += '0';
  while (n) out += buf[--n];
}
}  // namespace

std::string format(const std::string& fmt, int64_t ms_utc, int64_t offset_ms) {
  // Week fields are computed only if a directive may need them. The scan does not pair up "%%", so
  // a literal "%%V" also sets the flag, which costs time but does not alter the output.
  bool weeks = false;
  for (size_t i = 0; i + 1 < fmt.size(); ++i)
    if (fmt[i] == '%' && (fmt[i + 1] == 'V' || fmt[i + 1] == 'G' || fmt[i + 1] == 'U')) weeks = true;
  Parts p = parts(ms_utc, offset_ms, weeks);
  std::string out;
  // Short outputs ("%Y-%m-%d", "%H:%M:%S") fit the string's inline buffer: no allocation.
  if (fmt.size() > 12) out.reserve(fmt.size() + 16);
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    if (i + 1 >= fmt.size()) throw Error(18535, "Unmatched '%' at end of format string");
    char c = fmt[++i];
    switch (c) {
      case 'Y':
        put(out, p.year, 4);
        break;
      case 'm':
        put(out, p.month, 2);
        break;
      case 'd':
        put(out, p.day, 2);
        break;
      case 'H':
        put(out, p.hour, 2);
        break;
      case 'M':
        put(out, p.minute, 2);
        break;
      case 'S':
        put(out, p.second, 2);
        break;
      case 'L':
        put(out, p.millisecond, 3);
        break;
      case 'j':
        put(out, p.day_of_year, 3);
        break;
      case 'u':
        put(out, p.iso_day_of_week, 1);
        break;
      case 'w':
        put(out, p.day_of_week, 1);
        break;
      case 'U':
        put(out, p.week, 2);
        break;
      case 'V':
        put(out, p.iso_week, 2);
        break;
      case 'G':
        put(out, p.iso_year, 4);
        break;
      case 'z': {
        // The offset is printed as sign, hours and minutes: 19800000 ms is 330 minutes, giving
        // +0530. %Z below prints the bare minute count, 330.
        int64_t m = offset_ms / 60000;
        out += m < 0 ? '-' : '+';
        put(out, std::abs(m) / 60, 2);
        put(out, std::abs(m) % 60, 2);
        break;
      }
      case 'Z':
        put(out, offset_ms / 60000, 1);
        break;
      case '%':
        out += '%';
        break;
      default:
        throw Error(18536, std::string("Invalid format character '%") + c + "' in format string");
    }
  }
  return out;
}

// Text that does not match gives nullopt, whereas an unknown directive in the format throws.
// Fields the format does not mention keep the defaults below, and a zone in the text replaces
// offset_ms.
std::optional<int64_t> parse(const std::string& s, const std::string& fmt, int64_t offset_ms) {
  int64_t Y = 1970, m = 1, d = 1, H = 0, M = 0, S = 0, L = 0, off = offset_ms;
  // -1 marks a field as not given; digits cannot produce a negative value.
  int64_t G = -1, V = -1, u = -1, j = -1;
  size_t i = 0;
  if (fmt.empty()) {
    // ISO 8601: YYYY-MM-DD[(T| )HH:MM[:SS[.fff]]][Z|±HH[:MM]]
    if (digits(s, i, 4, 4, Y) < 0 || i >= s.size() || s[i++] != '-') return std::nullopt;
    if (digits(s, i, 2, 2, m) < 0 || i >= s.size() || s[i++] != '-') return std::nullopt;
    if (digits(s, i, 2, 2, d) < 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
      ++i;
      if (digits(s, i, 2, 2, H) < 0 || i >= s.size() || s[i++] != ':') return std::nullopt;
      if (digits(s, i, 2, 2, M) < 0) return std::nullopt;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (digits(s, i, 2, 2, S) < 0) return std::nullopt;
        if (i < s.size() && s[i] == '.') {
          ++i;
          int64_t frac = 0;
          // The digit count scales the fraction to milliseconds: ".5" reads 5 with one digit and
          // becomes 500, while ".123456" is cut to 123.
          int n = digits(s, i, 1, 9, frac);
          if (n < 0) return std::nullopt;
          while (n < 3) frac *= 10, ++n;
          while (n > 3) frac /= 10, --n;
          L = frac;
        }
      }
      if (i < s.size() && !parse_offset(s, i, off)) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
  } else {
    for (size_t k = 0; k < fmt.size(); ++k) {
      if (fmt[k] != '%') {
        if (i >= s.size() || s[i] != fmt[k]) return std::nullopt;
        ++i;
        continue;
      }
      if (++k >= fmt.size()) return std::nullopt;
      switch (fmt[k]) {
        case 'Y':
          if (digits(s, i, 4, 4, Y) < 0) return std::nullopt;
          break;
        case 'm':
          // One or two digits are taken greedily, so "%m%d" reads "123" as month 12, day 3.
          if (digits(s, i, 1, 2, m) < 0) return std::nullopt;
          break;
        case 'd':
          if (digits(s, i, 1, 2, d) < 0) return std::nullopt;
          break;
        case 'H':
          if (digits(s, i, 1, 2, H) < 0) return std::nullopt;
          break;
        case 'M':
          if (digits(s, i, 1, 2, M) < 0) return std::nullopt;
          break;
        case 'S':
          if (digits(s, i, 1, 2, S) < 0) return std::nullopt;
          break;
        case 'L':
          if (digits(s, i, 1, 3, L) < 0) return std::nullopt;
          break;
        case 'j':
          if (digits(s, i, 1, 3, j) < 0) return std::nullopt;
          break;
        case 'G':
          if (digits(s, i, 4, 4, G) < 0) return std::nullopt;
          break;
        case 'V':
          if (digits(s, i, 1, 2, V) < 0) return std::nullopt;
          break;
        case 'u':
          if (digits(s, i, 1, 1, u) < 0) return std::nullopt;
          break;
        case 'z':
        case 'Z':
          if (!parse_offset(s, i, off)) return std::nullopt;
          break;
        case '%':
          if (i >= s.size() || s[i] != '%') return std::nullopt;
          ++i;
          break;
        default:
          throw Error(18536, std::string("Invalid format character '%") + fmt[k] + "' in format string");
      }
    }
    // Text left over after the last directive is a mismatch.
    if (i != s.size()) return std::nullopt;
  }
  // A single ISO directive switches to week-based dates, and month and day are then ignored. A
  // missing week or weekday counts as 1, and a missing ISO year falls back to %Y.
  if (G >= 0 || V >= 0 || u >= 0) {
    return from_iso_parts(G < 0 ? Y : G, V < 0 ? 1 : V, u < 0 ? 1 : u, H, M, S, L, off);
  }
  // The month must be checked before it indexes mdays.
  if (m < 1 || m > 12 || d < 1 || H > 23 || M > 59 || S > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = mdays[m - 1] + (m == 2 && is_leap(Y) ? 1 : 0);
  if (d > dim) return std::nullopt;
  // A day of the year takes precedence over month and day. In 2023, day 60 is January 1 plus 59
  // days, or March 1.
  if (j >= 0) return from_parts(Y, 1, j, H, M, S, L, off);
  return from_parts(Y, m, d, H, M, S, L, off);
}

// Gate for parse_plain and format_plain, which do not repeat these checks. It admits only
// directives backed by Fields, refuses a trailing '%' so that a character always follows one, and
// caps the length for the stack buffer in format_plain.
bool plain_format(const std::string& fmt) {
  // An empty format reads ISO 8601 forms.
  if (fmt.empty() || fmt.size() > kPlainMax) return false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    if (++i >= fmt.size()) return false;
    switch (fmt[i]) {
      case 'Y':
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S':
      case 'L':
      case '%':
        break;
      default:
        return false;
    }
  }
  return true;
}

// Requires a format that plain_format accepted. It applies the same digit counts and date limits
// as parse, but returns the fields without converting them to an instant.
std::optional<Fields> parse_plain(const std::string& s, const std::string& fmt) {
  Fields f;
  int64_t v = 0;
  size_t i = 0;
  for (size_t k = 0; k < fmt.size(); ++k) {
    if (fmt[k] != '%' || fmt[k + 1] == '%') {
      // For "%%", step to the second '%' and match it like a literal.
      if (fmt[k] == '%') ++k;
      if (i >= s.size() || s[i] != fmt[k]) return std::nullopt;
      ++i;
      continue;
    }
    switch (fmt[++k]) {
      case 'Y':
        if (digits(s, i, 4, 4, f.year) < 0) return std::nullopt;
        continue;
      case 'L':
        if (digits(s, i, 1, 3, v) < 0) return std::nullopt;
        f.millisecond = static_cast<int>(v);
        continue;
      default:
        break;
    }
    // The directives left all take one or two digits, so they are read once here and stored by the
    // second switch.
    if (digits(s, i, 1, 2, v) < 0) return std::nullopt;
    const int n = static_cast<int>(v);
    switch (fmt[k]) {
      case 'm':
        f.month = n;
        break;
      case 'd':
        f.day = n;
        break;
      case 'H':
        f.hour = n;
        break;
      case 'M':
        f.minute = n;
        break;
      // Only 'S' can arrive here, given what plain_format lets through.
      default:
        f.second = n;
        break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.day > mdays[f.month - 1] + (f.month == 2 && is_leap(f.year) ? 1 : 0)) return std::nullopt;
  return f;
}

// Requires an accepted format and fields within their printed widths, as parse_plain delivers
// them; neither is checked here.
std::string format_plain(const std::string& fmt, const Fields& f) {
  // Each directive writes at most 4 characters (the year is 0..9999): twice the format's length.
  char buf[2 * kPlainMax];
  char* o = buf;
  auto put2 = [&o](int v) {
    *o++ = static_cast<char>('0' + v / 10);
    *o++ = static_cast<char>('0' + v % 10);
  };
  for (size_t k = 0; k < fmt.size(); ++k) {
    if (fmt[k] != '%') {
      *o++ = fmt[k];
      continue;
    }
    switch (fmt[++k]) {
      case 'Y': {
        const int y = static_cast<int>(f.year);
        // Written as two pairs: 2024 becomes 20 and 24.
        put2(y / 100);
        put2(y % 100);
        break;
      }
      case 'm':
        put2(f.month);
        break;
      case 'd':
        put2(f.day);
        break;
      case 'H':
        put2(f.hour);
        break;
      case 'M':
        put2(f.minute);
        break;
      case 'S':
        put2(f.second);
        break;
      case 'L':
        *o++ = static_cast<char>('0' + f.millisecond / 100);
        put2(f.millisecond % 100);
        break;
      default:
        *o++ = '%';
        break;
    }
  }
  return std::string(buf, static_cast<size_t>(o - buf));
}

// Returns 1 for Sunday to 7 for Saturday, the numbering of day_of_week in parts and of
// start_of_week in trunc. Full names and their first three letters match in any case, so "TUE"
// gives 3.
int weekday_number(const std::string& name) {
  static const char* full[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 7; ++i)
    if (n == full[i] || n == std::string(full[i]).substr(0, 3)) return i + 1;
  throw Error(codes::BadValue, "unknown startOfWeek: " + name);
}

namespace {
// Zero means the unit has no fixed length; callers then turn to unit_months.
int64_t unit_ms(const std::string& unit) {
  if (unit == "millisecond") return 1;
  if (unit == "second") return 1000;
  if (unit == "minute") return 60000;
  if (unit == "hour") return 3600000;
  if (unit == "day") return kDay;
  if (unit == "week") return 7 * kDay;
  return 0;
}
int64_t unit_months(const std::string& unit) {
  if (unit == "month") return 1;
  if (unit == "quarter") return 3;
  if (unit == "year") return 12;
  return 0;
}
void check_unit(const std::string& unit) {
  if (!unit_ms(unit) && !unit_months(unit)) throw Error(codes::BadValue, "unknown time unit value: " + unit);
}
}  // namespace

int64_t trunc(int64_t ms_utc, const std::string& unit, int64_t bin, int64_t offset_ms, int start_of_week) {
  check_unit(unit);
  // The upper limit keeps the month step in range: 12 * 10^11 is far below the int64 limit.
  // Fixed-length units can still overflow and are checked separately.
  if (bin <= 0 || bin > 100000000000LL) throw Error(codes::BadValue, "binSize must be a positive integer");
  int64_t local = ms_utc + offset_ms;
  // Bins are counted from local midnight on 2000-01-01, which fixes where those wider than one
  // unit begin.
  int64_t ref = days_from_civil(2000, 1, 1) * kDay;
  if (unit == "week") {
    // The first start-of-week day on or after 2000-01-01 (a Saturday, weekday 7).
    int64_t shift = ((start_of_week - 7) % 7 + 7) % 7;
    // With Monday (2) the shift is (2 - 7) % 7 + 7 = 2 days, moving the origin to Monday, January
    // 3.
    ref += shift * kDay;
  }
  if (int64_t u = unit_ms(unit)) {
    int64_t step;
    if (__builtin_mul_overflow(u, bin, &step)) throw Error(codes::BadValue, "binSize is too large");
    // Flooring sends times before 2000 to the start of their own bin. With 6-hour bins, 07:30
    // local becomes 06:00.
    return ref + floor_div(local - ref, step) * step - offset_ms;
  }
  Parts p = parts(ms_utc, offset_ms);
  // Months are counted from January 2000. For a quarter, May 2024 is month 292, floored to 291,
  // which is 24 years and 3 months: April 1, 2024.
  int64_t months = (p.year - 2000) * 12 + (p.month - 1);
  int64_t step = unit_months(unit) * bin;
  int64_t t = floor_div(months, step) * step;
  return from_parts(2000 + floor_div(t, 12), t - floor_div(t, 12) * 12 + 1, 1, 0, 0, 0, 0, offset_ms);
}

int64_t add(int64_t ms_utc, const std::string& unit, int64_t amount, int64_t offset_ms) {
  check_unit(unit);
  // Far beyond any calendar date (about +-292 million years) is an overflow.
  constexpr int64_t kLimit = int64_t{1} << 53;
  int64_t u = unit_ms(unit);
  int64_t delta;
  // For calendar units, 31 days per month gives an upper estimate used only for this check. It
  // must come first, since it also keeps the month product below from overflowing.
  if (__builtin_mul_overflow(u ? u : unit_months(unit) * 31 * kDay, amount, &delta) || delta > kLimit ||
      delta < -kLimit || ms_utc > kLimit || ms_utc < -kLimit)
    throw Error(codes::Overflow, "the date would overflow");
  // Fixed-length units need no calendar, so the offset plays no part.
  if (u) return ms_utc + delta;
  Parts p = parts(ms_utc, offset_ms);
  int64_t months = p.month - 1 + amount * unit_months(unit);
  int64_t y = p.year + floor_div(months, 12);
  int64_t mo = months - floor_div(months, 12) * 12 + 1;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = mdays[mo - 1] + (mo == 2 && is_leap(y) ? 1 : 0);
  // The day is clamped to the target month: January 31, 2024 plus one month has 29 days to fit in
  // and gives February 29.
  int64_t day = std::min<int64_t>(p.day, dim);
  return from_parts(y, mo, day, p.hour, p.minute, p.second, p.millisecond, offset_ms);
}

// Counts unit boundaries crossed in local time, not elapsed time: 23:59 to 00:01 the next day is
// one day. An end before the start gives a negative count.
int64_t diff(int64_t start_ms, int64_t end_ms, const std::string& unit, int64_t offset_ms, int start_of_week) {
  check_unit(unit);
  if (unit == "week") {
    int64_t a = trunc(start_ms, "week", 1, offset_ms, start_of_week),
            b = trunc(end_ms, "week", 1, offset_ms, start_of_week);
    // Both values are week starts in the same offset, so the division is exact.
    return (b - a) / (7 * kDay);
  }
  if (int64_t u = unit_ms(unit)) {
    int64_t a = floor_div(start_ms + offset_ms, u), b = floor_div(end_ms + offset_ms, u);
    return b - a;
  }
  Parts a = parts(start_ms, offset_ms), b = parts(end_ms, offset_ms);
  // Months since year 0 make the years comparable. December 2023 to January 2024 is one month, and
  // also one quarter and one year, because each index is floored before subtracting.
  int64_t ma = a.year * 12 + a.month - 1, mb = b.year * 12 + b.month - 1;
  int64_t k = unit_months(unit);
  return floor_div(mb, k) - floor_div(ma, k);
}

// The offset is 0, which is what makes the literal Z in the format correct.
std::string iso_string(int64_t ms_utc) { return format("%Y-%m-%dT%H:%M:%S.%LZ", ms_utc, 0); }

}  // namespace docstore::query::dates
