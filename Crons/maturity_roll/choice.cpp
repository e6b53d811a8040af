// The next-contract choice: candidate expiries, the current-month key and the row taken.
#include <algorithm>
#include <cstdio>
#include <set>

#include "Crons/maturity_roll/roll.h"

namespace maturity_roll {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Digits [i, j) of s as a number; -1 when they are not all digits.
int number(const std::string& s, size_t i, size_t j) {
  if (i >= j) return -1;
  int n = 0;
  for (size_t k = i; k < j; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    n = n * 10 + (s[k] - '0');
  }
  return n;
}

}  // namespace

std::optional<Day> parse_day(const core::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.as_string();
  size_t a = s.find('-');
  size_t b = a == std::string::npos ? a : s.find('-', a + 1);
  if (a != 4 || b == std::string::npos) return std::nullopt;
  size_t mlen = b - a - 1, dlen = s.size() - b - 1;
  if (mlen < 1 || mlen > 2 || dlen < 1 || dlen > 2) return std::nullopt;
  Day d{number(s, 0, 4), number(s, a + 1, b), number(s, b + 1, s.size())};
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in(d.year, d.month)) return std::nullopt;
  return d;
}

Day india_day(core::clock::TimePoint t) {
  auto i = core::clock::to_india(t);
  return Day{i.year, i.month, i.day};
}

std::string day_text(const Day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

bool is_current_month(const core::Value& expiry, const Day& today) {
  auto d = parse_day(expiry);
  if (!d) throw BadData("an expiry is no \"%Y-%m-%d\" date");
  return d->year == today.year && d->month == today.month;
}

Choice choose(const std::vector<core::Document>& rows, const Day& today) {
  if (rows.empty()) throw BadData("no contract row");
  // Distinct expiries in date order (for zero-padded texts the text order).
  std::vector<std::pair<Day, std::string>> dated;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const core::Value* e = row.get("Expiry Date");
    auto d = e ? parse_day(*e) : std::nullopt;
    if (!d) throw BadData("a contract row's \"Expiry Date\" is no \"%Y-%m-%d\" date");
    if (seen.insert(e->as_string()).second) dated.emplace_back(*d, e->as_string());
  }
  std::stable_sort(dated.begin(), dated.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Choice c;
  for (const auto& [d, text] : dated)
    if (d >= today) c.ordered.push_back(text);
  if (c.ordered.empty()) throw BadData("no contract expires from today on");
  std::stable_partition(c.ordered.begin(), c.ordered.end(),
                        [&](const std::string& e) { return is_current_month(core::Value(e), today); });
  c.expiry = c.ordered.front();
  for (const auto& row : rows)
    if (row.get("Expiry Date")->as_string() == c.expiry) {
      c.row = row;
      break;
    }
  return c;
}

std::string token_text(const core::Value* v) {
  if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  if (v && (v->is_int32() || v->is_int64())) return std::to_string(v->integer());
  if (v && v->is_double()) {
    double x = v->as_double();
    if (x == static_cast<double>(static_cast<int64_t>(x))) return std::to_string(static_cast<int64_t>(x));
  }
  throw BadData("the contract row's \"Token\" is no text or whole number");
}

}  // namespace maturity_roll
