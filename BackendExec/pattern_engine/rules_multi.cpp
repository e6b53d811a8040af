// Three- and five-candle rules. Candles are named in time order: first is the oldest of the rows
// a rule reads, the last row is the newest. A requirement is a positive test (a NaN fails it); a
// rejection rejects only on a comparison that holds, so a NaN that reaches only rejections lets
// the rule go on.
#include <algorithm>
#include <array>

#include "BackendExec/pattern_engine/detector.h"

namespace pattern_engine {

namespace {
bool bullish(const Candle& c) { return c.close > c.open; }
bool bearish(const Candle& c) { return c.close < c.open; }
}  // namespace

// The second candle is not examined.
bool PatternDetector::morning_star(const CandleTable& df) const {
  if (df.size() < 3) return false;
  const Candle& first = _last(df, 3);
  const Candle& third = _last(df);
  return bearish(first) && bullish(third) && third.close > (first.open + first.close) / 2;
}

bool PatternDetector::evening_star(const CandleTable& df) const {
  if (df.size() < 3) return false;
  const Candle& first = _last(df, 3);
  const Candle& third = _last(df);
  return bullish(first) && bearish(third) && third.close < (first.open + first.close) / 2;
}

// Colours only: any three falling candles.
bool PatternDetector::three_black_crows(const CandleTable& df) const {
  if (df.size() < 3) return false;
  return bearish(_last(df, 3)) && bearish(_last(df, 2)) && bearish(_last(df));
}

bool PatternDetector::three_outside_down(const CandleTable& df) const {
  if (df.size() < 3) return false;
  const Candle& first = _last(df, 3);
  const Candle& second = _last(df, 2);
  const Candle& third = _last(df);
  return bullish(first) && bearish(second) && second.open >= first.close && second.close <= first.open &&
         bearish(third) && third.close < second.close;
}

bool PatternDetector::three_inside_down(const CandleTable& df) const {
  if (df.size() < 3) return false;
  const Candle& first = _last(df, 3);
  const Candle& second = _last(df, 2);
  const Candle& third = _last(df);
  if (!(bullish(first) && bearish(second))) return false;
  double bottom = std::min(first.open, first.close);
  double top = std::max(first.open, first.close);
  return bottom <= second.open && second.open <= top && bottom <= second.close && second.close <= top &&
         bearish(third) && third.close < second.close;
}

bool PatternDetector::three_white_soldiers(const CandleTable& df) const {
  if (df.size() < 3) return false;
  const std::array<const Candle*, 3> c{&_last(df, 3), &_last(df, 2), &_last(df)};
  for (const Candle* k : c)
    if (!bullish(*k)) return false;
  if (!(c[1]->close > c[0]->close && c[2]->close > c[1]->close)) return false;
  if (!(c[1]->open > c[0]->open && c[2]->open > c[1]->open)) return false;
  for (int i = 1; i < 3; ++i)
    if (c[i]->open < (c[i - 1]->open + c[i - 1]->close) / 2) return false;
  // Rejections: a missing high or low does not reject.
  for (const Candle* k : c)
    if (k->high - k->close > 0.3 * (k->close - k->open)) return false;
  for (const Candle* k : c)
    if (k->close - k->open < 0.6 * (k->high - k->low)) return false;
  return true;
}

// Colours only; a flat middle candle is not bullish and passes.
bool PatternDetector::raising_three_methods(const CandleTable& df) const {
  if (df.size() < 5) return false;
  std::array<bool, 5> up{};
  for (int i = 0; i < 5; ++i) up[i] = bullish(_last(df, 5 - i));
  if (!up[0]) return false;
  if (up[1] || up[2] || up[3]) return false;
  return up[4];
}

bool PatternDetector::falling_three_methods(const CandleTable& df) const {
  if (df.size() < 5) return false;
  const Candle& first = _last(df, 5);
  const Candle& fifth = _last(df);
  if (!bearish(first)) return false;
  if (!bearish(fifth)) return false;
  for (int k = 4; k >= 2; --k) {
    const Candle& m = _last(df, k);
    if (m.close <= m.open) return false;
  }
  double first_body = first.open - first.close;
  if (first_body < 0.7 * (first.high - first.low)) return false;
  for (int k = 4; k >= 2; --k) {
    const Candle& m = _last(df, k);
    if (m.high > first.high) return false;
    if (m.low < first.low) return false;
    if (m.close - m.open > 0.4 * first_body) return false;
  }
  if (fifth.open - fifth.close < 0.7 * (fifth.high - fifth.low)) return false;
  if (fifth.close >= first.close) return false;
  return true;
}

}  // namespace pattern_engine
