#pragma once
// India wall time: UTC + 05:30, fixed (India has no daylight saving), computed from UTC whatever
// the host's zone; the time zone database and localtime are never used.
//
// now() is the process-wide clock. Programs read the system clock (so they also run under
// faketime); unit tests replace it with a ScopedTestClock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value/value.h"

namespace core::clock {

using TimePoint = std::chrono::system_clock::time_point;
using Milliseconds = std::chrono::milliseconds;

// +05:30.
inline constexpr std::chrono::minutes kIndiaOffset{330};

// The current UTC instant: the system clock, or the test clock while one is in place.
TimePoint now();

// Replaces now() for the whole process while it lives (thread-safe; the previous clock comes
// back on destruction, so they nest). A fixed clock stays at its instant until set() or
// advance(); a running clock starts at its instant and moves on with real time.
class ScopedTestClock {
 public:
  explicit ScopedTestClock(TimePoint start, bool running = false);
  ~ScopedTestClock();
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;

  void set(TimePoint t);
  void advance(std::chrono::nanoseconds d);

  struct State;  // defined in clock.cpp

 private:
  std::shared_ptr<State> previous_;  // the enclosing test clock, or none
  std::shared_ptr<State> state_;
};

// Broken-down India wall time.
struct IndiaTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int weekday = 3;  // Monday = 0 ... Sunday = 6, as Python's weekday(); 1970-01-01 was a Thursday

  // "Monday" ... "Sunday".
  std::string weekday_name() const;
  auto operator<=>(const IndiaTime&) const = default;
};

// A text that does not match its format, or names no real date or time.
class ParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

IndiaTime to_india(TimePoint t);
IndiaTime to_india(core::DateTime t);
IndiaTime india_now();
// The UTC instant of an India wall time. The weekday is ignored; fields out of range (a 13th
// month, 24:00) throw ParseError.
TimePoint from_india(const IndiaTime& t);
// The same from its parts (whole seconds).
inline TimePoint from_india(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  IndiaTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return from_india(t);
}

core::DateTime to_datetime(TimePoint t);  // milliseconds, truncated toward the past
TimePoint from_datetime(core::DateTime t);

// The India wall time read as if it were UTC: what a Python program on an India-time host stores
// for a naive datetime.now() (the driver takes naive datetimes as UTC), and back.
core::DateTime naive_datetime(const IndiaTime& t);
IndiaTime from_naive_datetime(core::DateTime t);

// The text forms. format() writes the directives %Y %m %d %H %M %S %f (microseconds, six
// digits) %A (weekday name) %a (three letters) %B %b (month name, three letters) %j %%; anything
// else as is. parse() reads %Y (four digits) %m %d %H %M %S (one or two digits, as Python's
// strptime) and literal characters exactly; it throws ParseError (naming the format, not quoting
// the text) on a mismatch, trailing text or an impossible date. Fields the format lacks are taken
// from 1900-01-01 00:00:00 as strptime does.
std::string format(const IndiaTime& t, std::string_view fmt);
IndiaTime parse(std::string_view text, std::string_view fmt);

inline constexpr std::string_view kDateTimeFormat = "%Y.%m.%d %H:%M:%S";
inline constexpr std::string_view kDayFormat = "%Y.%m.%d";
inline constexpr std::string_view kIsoDayFormat = "%Y-%m-%d";
inline constexpr std::string_view kClockFormat = "%H:%M:%S";

inline std::string datetime_text(const IndiaTime& t) { return format(t, kDateTimeFormat); }
inline std::string day_text(const IndiaTime& t) { return format(t, kDayFormat); }
inline std::string iso_day_text(const IndiaTime& t) { return format(t, kIsoDayFormat); }
inline std::string clock_text(const IndiaTime& t) { return format(t, kClockFormat); }

// The same forms for the current India time.
std::string now_datetime_text();  // "%Y.%m.%d %H:%M:%S"
std::string now_day_text();       // "%Y.%m.%d"
std::string now_iso_day_text();   // "%Y-%m-%d"
std::string now_clock_text();     // "%H:%M:%S"

// India local text <-> UTC instant.
core::DateTime india_text_to_utc(std::string_view text, std::string_view fmt = kDateTimeFormat);
std::string utc_to_india_text(core::DateTime t, std::string_view fmt = kDateTimeFormat);

// 00:00:00 India time of the India day holding t, as a UTC instant (18:30 UTC of the day before).
TimePoint start_of_india_day(TimePoint t);
// The same wall time `days` calendar days later (or earlier); the weekday follows.
IndiaTime add_days(const IndiaTime& t, int days);

}  // namespace core::clock
