/*
 * Supplies the process with the current time and converts between instants, India wall time and
 * text. Code that asks now() gets the system clock unless a ScopedTestClock is alive, in which
 * case the innermost one answers for all threads. The conversions meet in one form, a count of
 * milliseconds since 1970 on the wall clock, made by wall_to_ms and undone by wall_from_ms. The
 * India functions shift that count by a fixed offset, and the naive ones leave it unshifted. The
 * text helpers at the end are short chains of these pieces.
 */
#include "core/clock/clock.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace core::clock {

using namespace std::chrono;

// ---- The process clock ----------------------------------------------------------------------

struct ScopedTestClock::State {
  // A stopped clock reads exactly base; a running one reads base plus the steady time passed since
  // started.
  TimePoint base;
  bool running = false;
  steady_clock::time_point started;
};

namespace {

// Guards the pointer to the current test clock and the fields of its state, which set and advance
// change while other threads may be in now().
std::mutex g_mutex;
std::shared_ptr<ScopedTestClock::State> g_test;  // guarded by g_mutex
// Lets now() skip the mutex when no test clock exists, the normal case in a running program.
std::atomic<bool> g_has_test{false};

}  // namespace

// The pointer is tested again under the lock because the test clock may have ended after the flag
// was read.
TimePoint now() {
  if (!g_has_test.load(std::memory_order_acquire)) return system_clock::now();
  std::lock_guard lock(g_mutex);
  if (!g_test) return system_clock::now();
  if (!g_test->running) return g_test->base;
  return g_test->base + duration_cast<system_clock::duration>(steady_clock::now() - g_test->started);
}

// The state is filled in before the lock is taken, while no other thread can reach it. The clock
// in force is kept in previous_, so test clocks can be nested.
ScopedTestClock::ScopedTestClock(TimePoint start, bool running) : state_(std::make_shared<State>()) {
  state_->base = start;
  state_->running = running;
  state_->started = steady_clock::now();
  std::lock_guard lock(g_mutex);
  previous_ = g_test;
  g_test = state_;
  g_has_test.store(true, std::memory_order_release);
}

// Hands the time back to the clock that was in force before, or to the system clock if there was
// none. This relies on clocks ending in reverse order of creation, as nested scopes do.
ScopedTestClock::~ScopedTestClock() {
  std::lock_guard lock(g_mutex);
  if (g_test == state_) g_test = previous_;
  g_has_test.store(g_test != nullptr, std::memory_order_release);
}

// Resets started too; otherwise a running clock would jump to t plus the time it had already run.
void ScopedTestClock::set(TimePoint t) {
  std::lock_guard lock(g_mutex);
  state_->base = t;
  state_->started = steady_clock::now();
}

// Moves base and leaves started alone, so a running clock keeps the time already passed. A
// negative d moves it back.
void ScopedTestClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(g_mutex);
  state_->base += duration_cast<system_clock::duration>(d);
}

// ---- India wall time ------------------------------------------------------------------------

namespace {

// Index 0 is Monday, the numbering IndiaTime::weekday uses throughout.
const char* const kWeekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// Wall time of a count of milliseconds since 1970-01-01 00:00 on that wall clock.
IndiaTime wall_from_ms(int64_t ms) {
  int64_t days = ms / 86400000;
  int64_t rem = ms % 86400000;
  // Division truncates toward zero, so times before 1970 need this step. For ms = -1, day 0 and
  // remainder -1 become day -1 and 86399999, which is 31 December 1969, 23:59:59.999.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  sys_days sd{std::chrono::days{days}};
  year_month_day ymd{sd};
  IndiaTime t;
  t.year = int(ymd.year());
  t.month = int(unsigned(ymd.month()));
  t.day = int(unsigned(ymd.day()));
  t.hour = int(rem / 3600000);
  t.minute = int(rem / 60000 % 60);
  t.second = int(rem / 1000 % 60);
  t.millisecond = int(rem % 1000);
  t.weekday = int((weekday{sd}.c_encoding() + 6) % 7);  // c_encoding: Sunday = 0
  return t;
}

// The inverse of wall_from_ms. It ignores weekday and throws ParseError for a date that does not
// exist, such as 30 February, or a clock field out of range.
int64_t wall_to_ms(const IndiaTime& t) {
  year_month_day ymd{year{t.year}, month{unsigned(t.month)}, day{unsigned(t.day)}};
  if (!ymd.ok() || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59 ||
      t.millisecond < 0 || t.millisecond > 999)
    throw ParseError("India time out of range");
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  return days * 86400000 + int64_t(t.hour) * 3600000 + int64_t(t.minute) * 60000 + int64_t(t.second) * 1000 +
         t.millisecond;
}

// Rounds down rather than toward zero, so half a millisecond before 1970 gives -1 and the order of
// times is kept across the epoch.
int64_t floor_ms(TimePoint t) { return floor<milliseconds>(t.time_since_epoch()).count(); }

// 330 minutes, or 5 hours 30. One constant is enough because India keeps no daylight saving time.
constexpr int64_t kOffsetMs = 330LL * 60 * 1000;

}  // namespace

// The double modulo accepts numbers outside 0 to 6: -1 gives Sunday and 7 gives Monday.
std::string IndiaTime::weekday_name() const { return kWeekdays[((weekday % 7) + 7) % 7]; }

IndiaTime to_india(TimePoint t) { return wall_from_ms(floor_ms(t) + kOffsetMs); }
IndiaTime to_india(core::DateTime t) { return wall_from_ms(t.ms + kOffsetMs); }
IndiaTime india_now() { return to_india(now()); }

// Takes the offset off again: 10:00 in India is 04:30 UTC. Invalid fields throw from wall_to_ms.
TimePoint from_india(const IndiaTime& t) { return TimePoint(milliseconds(wall_to_ms(t) - kOffsetMs)); }

core::DateTime to_datetime(TimePoint t) { return core::DateTime{floor_ms(t)}; }
TimePoint from_datetime(core::DateTime t) { return TimePoint(milliseconds(t.ms)); }

// Stores the wall time as if it were UTC. Read such a value back with from_naive_datetime;
// to_india would add the 5:30 a second time.
core::DateTime naive_datetime(const IndiaTime& t) { return core::DateTime{wall_to_ms(t)}; }
IndiaTime from_naive_datetime(core::DateTime t) { return wall_from_ms(t.ms); }

// Handles a small set of strftime-like directives with English names, independent of the locale. A
// directive it does not know is copied with its percent sign, and so is a single percent sign at
// the end; neither raises an error.
std::string format(const IndiaTime& t, std::string_view fmt) {
  std::string out;
  char buf[32];
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    char d = fmt[++i];
    switch (d) {
      case 'Y':
        std::snprintf(buf, sizeof buf, "%04d", t.year);
        out += buf;
        break;
      case 'm':
        std::snprintf(buf, sizeof buf, "%02d", t.month);
        out += buf;
        break;
      case 'd':
        std::snprintf(buf, sizeof buf, "%02d", t.day);
        out += buf;
        break;
      case 'H':
        std::snprintf(buf, sizeof buf, "%02d", t.hour);
        out += buf;
        break;
      case 'M':
        std::snprintf(buf, sizeof buf, "%02d", t.minute);
        out += buf;
        break;
      case 'S':
        std::snprintf(buf, sizeof buf, "%02d", t.second);
        out += buf;
        break;
      case 'f':
        // Six digits, as for microseconds, from a millisecond value: 7 becomes "007000".
        std::snprintf(buf, sizeof buf, "%06d", t.millisecond * 1000);
        out += buf;
        break;
      case 'A':
        out += t.weekday_name();
        break;
      case 'a':
        out += t.weekday_name().substr(0, 3);
        break;
      case 'B':
        out += kMonths[((t.month - 1) % 12 + 12) % 12];
        break;
      case 'b':
        out += std::string(kMonths[((t.month - 1) % 12 + 12) % 12]).substr(0, 3);
        break;
      case 'j': {
        // Day of the year counted from 1 January as 001, so 1 February is 032.
        year_month_day ymd{year{t.year}, month{unsigned(t.month)}, day{unsigned(t.day)}};
        auto n = (sys_days{ymd} - sys_days{year{t.year} / January / 1}).count() + 1;
        std::snprintf(buf, sizeof buf, "%03d", int(n));
        out += buf;
        break;
      }
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += d;
    }
  }
  return out;
}

// Reads text strictly: literals must match, the whole text must be used up, and the date must
// exist, otherwise ParseError is thrown. A format without %Y leaves the year at 1900.
IndiaTime parse(std::string_view text, std::string_view fmt) {
  auto fail = [&]() -> void { throw ParseError("time text does not match the format " + std::string(fmt)); };
  IndiaTime t;
  t.year = 1900;
  size_t p = 0;
  // Takes as many digits as it may, up to the maximum. With "%H%M" the text "930" is read as hour
  // 93 and minute 0 and then rejected, so adjacent fields need their leading zeros.
  auto number = [&](int min_digits, int max_digits) {
    int v = 0, n = 0;
    while (n < max_digits && p < text.size() && text[p] >= '0' && text[p] <= '9') {
      v = v * 10 + (text[p++] - '0');
      ++n;
    }
    if (n < min_digits) fail();
    return v;
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      char d = fmt[++i];
      switch (d) {
        case 'Y':
          t.year = number(4, 4);
          continue;
        case 'm':
          t.month = number(1, 2);
          continue;
        case 'd':
          t.day = number(1, 2);
          continue;
        case 'H':
          t.hour = number(1, 2);
          continue;
        case 'M':
          t.minute = number(1, 2);
          continue;
        case 'S':
          t.second = number(1, 2);
          continue;
        case '%':
          if (p >= text.size() || text[p] != '%') fail();
          ++p;
          continue;
        default:
          // Directives that format can write, such as %f, %A or %j, are refused here, so not every
          // format works in both directions.
          throw ParseError("unsupported directive in the time format " + std::string(fmt));
      }
    }
    if (p >= text.size() || text[p] != fmt[i]) fail();
    ++p;
  }
  if (p != text.size()) fail();
  year_month_day ymd{year{t.year}, month{unsigned(t.month)}, day{unsigned(t.day)}};
  // Upper limits suffice for the clock fields, since number accepts no minus sign.
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) fail();
  t.weekday = int((weekday{sys_days{ymd}}.c_encoding() + 6) % 7);
  return t;
}

std::string now_datetime_text() { return datetime_text(india_now()); }
std::string now_day_text() { return day_text(india_now()); }
std::string now_iso_day_text() { return iso_day_text(india_now()); }
std::string now_clock_text() { return clock_text(india_now()); }

core::DateTime india_text_to_utc(std::string_view text, std::string_view fmt) {
  return to_datetime(from_india(parse(text, fmt)));
}

std::string utc_to_india_text(core::DateTime t, std::string_view fmt) { return format(to_india(t), fmt); }

// Clears the clock fields in India time, so the result is 18:30 UTC of the day before. 20:00 UTC
// on 28 December is already 01:30 on the 29th in India and gives 18:30 UTC on the 28th.
TimePoint start_of_india_day(TimePoint t) {
  IndiaTime d = to_india(t);
  d.hour = d.minute = d.second = d.millisecond = 0;
  return from_india(d);
}

// Adds whole days in milliseconds, which keeps the time of day and recomputes the weekday across
// month and year ends: 28 December plus 4 is 1 January. Negative days go back.
IndiaTime add_days(const IndiaTime& t, int days) {
  int64_t ms = wall_to_ms(t) + int64_t(days) * 86400000;
  return wall_from_ms(ms);
}

}  // namespace core::clock
