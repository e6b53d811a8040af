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

// Fifty one-minute rows around 99.5 whose pivots (look-backs 7 and 7) are H 100, L 99, H 100.2,
// L 99.1, H 100.1, L 99, seven rows apart: a double bottom ending on the H 100.1 row (high 100.1,
// low 99.9), fourteen rows before the last.
inline std::vector<Ohlc4> double_bottom() {
  std::vector<Ohlc4> rows;
  auto mid = [&](double c) { rows.push_back({c, c + 0.1, c - 0.1, c}); };
  auto high = [&](double e) { rows.push_back({e - 0.1, e, e - 0.2, e - 0.1}); };
  auto low = [&](double e) { rows.push_back({e + 0.1, e + 0.2, e, e + 0.1}); };
  for (int i = 0; i < 7; ++i) mid(99.5);
  const double pivots[] = {100, 99, 100.2, 99.1, 100.1, 99};
  for (int p = 0; p < 6; ++p) {
    if (p % 2 == 0) high(pivots[p]);
    else low(pivots[p]);
    if (p < 5)
      for (int i = 0; i < 6; ++i) mid(99.55);
  }
  for (int i = 0; i < 7; ++i) mid(99.5);
  return rows;
}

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
