#pragma once
// India time of day in microseconds, for the feed's windows (bounds included, to the microsecond).
#include <chrono>
#include <cstdint>

#include "core/clock/clock.h"

namespace tradex_ticks {

inline int64_t india_us_of_day(core::clock::TimePoint t) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() +
                     int64_t{330} * 60 * 1'000'000;  // UTC+05:30
  const int64_t day = int64_t{86'400} * 1'000'000;
  return ((us % day) + day) % day;
}
constexpr int64_t us_of_day(int h, int m, int s) { return int64_t{(h * 60 + m) * 60 + s} * 1'000'000; }

}  // namespace tradex_ticks
