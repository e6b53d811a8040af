#pragma once
// One check of the market-open flag `NSE_Open`: set to "True" on an NSE trading day between
// 08:59:00 and 15:30:00 India time (both ends included, to the microsecond), removed otherwise.
#include <chrono>
#include <functional>
#include <ostream>

#include "core/clock/clock.h"
#include "core/redis/redis.h"
#include "core/nse_calendar/nse_calendar.h"

namespace trading_day_gate {

inline constexpr const char* kFlagKey = "NSE_Open";
inline constexpr std::chrono::seconds kPauseAfterRemoval{15};

// True when `now` lies inside the session window of its India day and that day is a trading day.
// The calendar is asked once, for that one day.
bool market_open(const nse_calendar::Calendar& calendar, core::clock::TimePoint now, std::ostream& out);

// The whole run: prints "Checking market schedule for <YYYY-MM-DD>", then "True"/"False"; when
// open prints "helo" and SETs the flag; when closed and the flag exists, DELs it, prints the
// removal line and pauses. Redis errors propagate (the flag is left as it was).
void run_check(core::redis::Pool& redis, const nse_calendar::Calendar& calendar, core::clock::TimePoint now,
               std::ostream& out, const std::function<void(std::chrono::seconds)>& pause);

}  // namespace trading_day_gate
