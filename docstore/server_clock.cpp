/*
 * Converts ISO 8601 text to milliseconds since the Unix epoch and tells the time in one of three
 * modes. configure() checks and parses its argument, then hands over to set_system() or set();
 * now_ms() reads the system clock, returns the stored instant, or adds the system time elapsed
 * since the anchor. Mode, base and anchor are read and written under one mutex, so a reader cannot
 * see half of a change.
 */
#include "docstore/server_clock.h"

#include <chrono>
#include <stdexcept>

namespace docstore {
namespace {

int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last: 1970-01-01 is in year 1969, so era 4, yoe 369, doy 306, doe 135080, and 4 *
// 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> parse_iso8601(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, se = 0, ms = 0;
  // The length test comes before s[4] and s[7] are read, so short input fails without reading past
  // the end.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  size_t i = 10;
  if (i < s.size() && (s[i] == 'T' || s[i] == ' ')) {
    if (!digits(s, i + 1, 2, h) || s.size() < i + 6 || s[i + 3] != ':' || !digits(s, i + 4, 2, mi)) return std::nullopt;
    i += 6;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, se)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        // The scale runs 100, 10, 1, 0: ".25" gives 250 ms, and digits after the third are
        // accepted but add nothing.
        int scale = 100;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
          ms += (s[j] - '0') * scale;
          scale /= 10;
          ++j;
        }
        if (j == i + 1) return std::nullopt;
        i = j;
      }
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Stays 0 when the text ends here, so an instant without a zone is read as UTC.
  int64_t offset_min = 0;
  if (i < s.size()) {
    if (s[i] == 'Z' && i + 1 == s.size()) {
    } else if (s[i] == '+' || s[i] == '-') {
      int oh = 0, om = 0;
      if (!digits(s, i + 1, 2, oh)) return std::nullopt;
      size_t j = i + 3;
      if (j < s.size() && s[j] == ':') ++j;
      if (j < s.size()) {
        if (!digits(s, j, 2, om) || j + 2 != s.size()) return std::nullopt;
      }
      offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((days * 86400 + h * 3600 + mi * 60 + se) - offset_min * 60) * 1000 + ms;
}

void ServerClock::configure(std::string_view desc) {
  if (desc == "system") return set_system();
  auto colon = desc.find(':');
  if (colon == std::string_view::npos) throw std::invalid_argument("bad --clock value");
  auto kind = desc.substr(0, colon);
  auto t = parse_iso8601(desc.substr(colon + 1));
  // Both the instant and the kind are checked before set() runs, so a throw leaves the clock as it
  // was.
  if (!t) throw std::invalid_argument("bad --clock instant");
  if (kind == "fixed") set(*t, false);
  else if (kind == "start") set(*t, true);
  else throw std::invalid_argument("bad --clock value");
}

int64_t ServerClock::now_ms() const {
  std::lock_guard lk(mu_);
  switch (mode_) {
    case Mode::kSystem:
      return system_ms();
    case Mode::kFixed:
      return base_ms_;
    case Mode::kRunning:
      return base_ms_ + (system_ms() - anchor_ms_);
  }
  return system_ms();
}

void ServerClock::set_system() {
  std::lock_guard lk(mu_);
  mode_ = Mode::kSystem;
}

void ServerClock::set(int64_t ms, bool running) {
  std::lock_guard lk(mu_);
  mode_ = running ? Mode::kRunning : Mode::kFixed;
  base_ms_ = ms;
  anchor_ms_ = system_ms();
}

void ServerClock::advance(int64_t ms) {
  std::lock_guard lk(mu_);
  // System mode has no base to move, so the clock is first anchored at the present and runs on
  // from there. A fixed clock stays frozen at its new instant.
  if (mode_ == Mode::kSystem) {
    mode_ = Mode::kRunning;
    base_ms_ = system_ms();
    anchor_ms_ = base_ms_;
  }
  base_ms_ += ms;
}

}  // namespace docstore
