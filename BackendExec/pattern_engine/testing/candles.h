#pragma once
// Candle tables written as (open, high, low, close) rows for the detector's tests.
#include <initializer_list>
#include <limits>
#include <vector>

#include "BackendExec/pattern_engine/candles.h"

namespace pattern_engine::testing {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

struct Ohlc4 {
  double open, high, low, close;
};

// 2026-12-28 09:15 India time.
inline Minute first_minute() { return Minute::of(core::clock::from_india(2026, 12, 28, 9, 15)); }

// One candle a minute from 09:15, oldest first; volume 1.
inline CandleTable table(const std::vector<Ohlc4>& rows) {
  CandleTable t;
  Minute m = first_minute();
  for (const Ohlc4& r : rows) {
    t.push_back(Candle{m, r.open, r.high, r.low, r.close, 1});
    m = m + 1;
  }
  return t;
}

// The same rows after `older` (rows that a rule reading only the newest ones must not see).
inline CandleTable after(const std::vector<Ohlc4>& older, const std::vector<Ohlc4>& rows) {
  std::vector<Ohlc4> all = older;
  all.insert(all.end(), rows.begin(), rows.end());
  return table(all);
}

}  // namespace pattern_engine::testing
