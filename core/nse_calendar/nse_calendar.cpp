#include "core/nse_calendar/nse_calendar.h"

#include <dlfcn.h>

#include <cstdio>
#include <fstream>

namespace nse_calendar {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int to_num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::chrono::sys_days parse_date(std::string_view t) {
  using namespace std::chrono;
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !all_digits(t.substr(0, 4)) || !all_digits(t.substr(5, 2)) ||
      !all_digits(t.substr(8, 2)))
    throw Error("date is not in the form YYYY-MM-DD");
  year_month_day ymd{year{to_num(t.substr(0, 4))}, month{unsigned(to_num(t.substr(5, 2)))},
                     day{unsigned(to_num(t.substr(8, 2)))}};
  if (!ymd.ok()) throw Error("not a calendar date: " + std::string(t));
  return sys_days{ymd};
}

std::string format_date(std::chrono::sys_days d) {
  using namespace std::chrono;
  year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

bool Calendar::is_trading_day(std::chrono::sys_days d) const {
  using namespace std::chrono;
  weekday wd{d};
  if (wd == Saturday || wd == Sunday) return false;
  return !holidays_.contains(d);
}

std::vector<std::string> Calendar::valid_days(std::string_view start, std::string_view end) const {
  auto from = parse_date(start);
  auto to = parse_date(end);
  std::vector<std::string> days;
  for (auto d = from; d <= to; d += std::chrono::days{1})
    if (is_trading_day(d)) days.push_back(format_date(d));
  return days;
}

std::filesystem::path default_holidays_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&default_holidays_file), &info) == 0 || !info.dli_fname)
    throw Error("cannot locate the calendar library");
  std::error_code ec;
  auto lib = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return lib.parent_path() / "nse_holidays.txt";
}

std::set<std::chrono::sys_days> read_holidays(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw Error("cannot read holiday file " + file.string());
  std::set<std::chrono::sys_days> days;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string_view s = line;
    if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    s = trim(s);
    if (s.empty()) continue;
    try {
      days.insert(parse_date(s));
    } catch (const Error&) {
      throw Error("holiday file " + file.string() + " line " + std::to_string(n) +
                  ": not a date in the form YYYY-MM-DD");
    }
  }
  if (in.bad()) throw Error("cannot read holiday file " + file.string());
  return days;
}

Calendar get_calendar(std::string_view name, const std::filesystem::path& holidays) {
  if (name != "NSE") throw Error("unknown calendar: " + std::string(name));
  return Calendar(read_holidays(holidays.empty() ? default_holidays_file() : holidays));
}

}  // namespace nse_calendar
