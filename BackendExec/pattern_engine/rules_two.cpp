// Two-candle rules: engulfing, harami, dark cloud cover, on-neck and the tweezers. Each reads the
// row before the last (first) and the last row (second); earlier rows never count.
#include <algorithm>
#include <cmath>

#include "BackendExec/pattern_engine/detector.h"

namespace pattern_engine {

bool PatternDetector::bullish_engulfing(const CandleTable& df) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  return a.close < a.open && b.close > b.open && b.open <= a.close && b.close >= a.open;
}

bool PatternDetector::bearish_engulfing(const CandleTable& df) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  return a.close > a.open && b.close < b.open && b.open >= a.close && b.close <= a.open;
}

// The second candle's open and close within the first candle's whole range, ends included.
bool PatternDetector::bullish_harami(const CandleTable& df) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  return a.close < a.open && b.close > b.open && a.low <= b.open && b.open <= a.high && a.low <= b.close &&
         b.close <= a.high;
}

// Not the mirror of the bullish rule: the second body strictly inside the first body.
bool PatternDetector::bearish_harami(const CandleTable& df) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  return a.close > a.open && b.close < b.open && b.open < a.close && b.close > a.open;
}

// The second candle's colour is not tested.
bool PatternDetector::dark_cloud_cover(const CandleTable& df) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  double midpoint = (a.open + a.close) / 2;
  return a.close > a.open && b.open > a.high && b.close < midpoint;
}

bool PatternDetector::on_neck(const CandleTable& df) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  return a.close < a.open && b.close > b.open && a.low <= b.close && b.close <= a.low + 0.1 * (a.high - a.low);
}

// Wick limits are shares of each candle's own body: 20 % for the first, 30 % for the second.
bool PatternDetector::tweezer_top(const CandleTable& df, double tol) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  bool highs_match = std::fabs(a.high - b.high) <= tol * a.high;
  bool colours = a.close > a.open && b.close < b.open;
  double first_body = a.close - a.open;
  double second_body = std::fabs(b.close - b.open);
  bool bodies = first_body >= 0.4 * (a.high - a.low) && second_body >= 0.4 * (b.high - b.low);
  bool wicks = a.high - a.close <= 0.2 * first_body && b.high - std::max(b.open, b.close) <= 0.3 * second_body;
  return highs_match && colours && bodies && wicks;
}

bool PatternDetector::tweezer_bottom(const CandleTable& df, double tol) const {
  if (df.size() < 2) return false;
  const Candle& a = _last(df, 2);
  const Candle& b = _last(df);
  return std::fabs(a.low - b.low) <= tol * a.low && a.close < a.open && b.close > b.open;
}

}  // namespace pattern_engine
