// Single-candle rules: doji, hammer, hanging man, shooting star, white and black marubozu.
// Every condition is a positive comparison, so a missing price (NaN) makes the rule false.
#include <algorithm>
#include <cmath>

#include "BackendExec/pattern_engine/detector.h"

namespace pattern_engine {

namespace {

double body(const Candle& c) { return std::fabs(c.close - c.open); }
double upper_shadow(const Candle& c) { return c.high - std::max(c.open, c.close); }
double lower_shadow(const Candle& c) { return std::min(c.open, c.close) - c.low; }
double range(const Candle& c) { return c.high - c.low; }
// The range kept away from 0 for the rules that divide by it or take a share of it; a NaN range
// stays NaN.
double floored_range(const Candle& c) {
  double r = range(c);
  return r < 1e-9 ? 1e-9 : r;
}

}  // namespace

bool PatternDetector::doji(const CandleTable& df, double ratio_threshold) const {
  const Candle& c = _last(df);
  return body(c) / floored_range(c) <= ratio_threshold;
}

bool PatternDetector::hammer(const CandleTable& df, int trend_lookback) const {
  if (static_cast<int>(df.size()) <= trend_lookback) return false;
  const Candle& c = _last(df);
  double b = body(c);
  return lower_shadow(c) >= 2 * b && upper_shadow(c) <= b && _last(df, trend_lookback + 1).close > c.close;
}

bool PatternDetector::hanging_man(const CandleTable& df, int trend_lookback) const {
  if (static_cast<int>(df.size()) <= trend_lookback) return false;
  const Candle& c = _last(df);
  double b = body(c);
  double r = range(c);
  return lower_shadow(c) >= 2.5 * b && upper_shadow(c) <= 0.15 * b && b >= 0.1 * r && b <= 0.3 * r &&
         _last(df, trend_lookback + 1).close < c.close;
}

bool PatternDetector::shooting_star(const CandleTable& df) const {
  const Candle& c = _last(df);
  double r = range(c);
  // Tested first so that the ratios below never divide by a zero range; the result is the same.
  if (!(r > 0 && r > 0.00025 * c.close)) return false;
  double top_ratio = (std::max(c.open, c.close) - c.low) / r;
  double bottom_ratio = (std::min(c.open, c.close) - c.low) / r;
  double open_ratio = (c.open - c.low) / r;
  return c.close < c.open && lower_shadow(c) <= 0.1 * body(c) && open_ratio >= 0.1 && top_ratio <= 0.45 &&
         bottom_ratio <= 0.1;
}

bool PatternDetector::white_marubozu(const CandleTable& df) const {
  const Candle& c = _last(df);
  return c.close > c.open && c.close - c.open > 0.9 * floored_range(c) && c.high - c.close <= 0.01 * c.high &&
         c.open - c.low <= 0.01 * c.open;
}

bool PatternDetector::black_marubozu(const CandleTable& df) const {
  const Candle& c = _last(df);
  return c.close < c.open && c.open - c.close > 0.9 * floored_range(c) && c.high - c.open <= 0.01 * c.high &&
         c.close - c.low <= 0.01 * c.close;
}

}  // namespace pattern_engine
