#pragma once
// The NSE trading calendar: Monday to Friday, less the exchange holidays listed in a text file
// the operator keeps up to date (one "YYYY-MM-DD" per line; "#" starts a comment).
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nse_calendar {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Calendar {
 public:
  explicit Calendar(std::set<std::chrono::sys_days> holidays) : holidays_(std::move(holidays)) {}

  // Trading days from start to end, both "%Y-%m-%d" and both included, as "%Y-%m-%d" texts in
  // order. Empty when start is after end. Throws Error on a malformed date.
  std::vector<std::string> valid_days(std::string_view start, std::string_view end) const;

  bool is_trading_day(std::chrono::sys_days day) const;

 private:
  std::set<std::chrono::sys_days> holidays_;
};

// The holiday file shipped beside this library ("nse_holidays.txt").
std::filesystem::path default_holidays_file();

// Reads a holiday file. Throws Error when it cannot be read or a line is not a date (naming the
// line number), so a typo never turns a holiday into a trading day unnoticed.
std::set<std::chrono::sys_days> read_holidays(const std::filesystem::path& file);

// Opens the calendar of an exchange by name; only "NSE" is known (Error otherwise). An empty
// holidays path means default_holidays_file().
Calendar get_calendar(std::string_view name, const std::filesystem::path& holidays = {});

// "YYYY-MM-DD" to a day; Error when malformed or not a real date.
std::chrono::sys_days parse_date(std::string_view text);
std::string format_date(std::chrono::sys_days day);

}  // namespace nse_calendar
