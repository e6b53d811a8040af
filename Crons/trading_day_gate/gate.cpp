/*
 * Decides whether the NSE session is open at a given instant and brings the Redis flag in line
 * with the answer. run_check prints the verdict of market_open before it touches Redis, so a Redis
 * error still leaves both lines in the output.
 */
#include "Crons/trading_day_gate/gate.h"

namespace trading_day_gate {

namespace {

core::clock::TimePoint at(const core::clock::IndiaTime& day, int hour, int minute, int second) {
  core::clock::IndiaTime t{day.year, day.month, day.day, hour, minute, second, 0};
  return core::clock::from_india(t);
}

}  // namespace

bool market_open(const nse_calendar::Calendar& calendar, core::clock::TimePoint now, std::ostream& out) {
  core::clock::IndiaTime local = core::clock::to_india(now);
  std::string current_date_str = core::clock::iso_day_text(local);
  out << "Checking market schedule for " << current_date_str << std::endl;
  auto market_start_time = at(local, 8, 59, 0);
  auto market_end_time = at(local, 15, 30, 0);
  // A range that starts and ends on the same day comes back empty when that day is a weekend or a
  // holiday.
  bool is_trading_day = !calendar.valid_days(current_date_str, current_date_str).empty();
  // Full instants are compared, so 15:30:00.000001 is already outside.
  return is_trading_day && market_start_time <= now && now <= market_end_time;
}

void run_check(core::redis::Pool& redis, const nse_calendar::Calendar& calendar, core::clock::TimePoint now,
               std::ostream& out, const std::function<void(std::chrono::seconds)>& pause) {
  bool open = market_open(calendar, now, out);
  out << (open ? "True" : "False") << std::endl;
  if (open) {
    out << "helo" << std::endl;
    redis.set(kFlagKey, "True");
    return;
  }
  // With no flag to remove, a closed run ends here without the pause.
  if (redis.exists(kFlagKey)) {
    redis.del(std::string_view(kFlagKey));
    out << "Market is closed. NSE_Open key removed from Redis." << std::endl;
    pause(kPauseAfterRemoval);
  }
}

}  // namespace trading_day_gate
