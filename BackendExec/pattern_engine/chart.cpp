// Chart patterns: pivot markers, the pivot reduction, the five-pivot window scan and its entry.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "BackendExec/pattern_engine/detector.h"

namespace pattern_engine {

// ---- Closeness and result rows ---------------------------------------------------------------

namespace chart {

// The tolerance is a share of the pair's average, limit included: with tol 0.01, 100 and 101 pass
// (1 <= 1.005) and 100 and 102 do not (2 > 1.01). A NaN on either side gives false.
bool pair_close(double a, double b, double tol) { return std::fabs(a - b) <= tol * (a + b) / 2; }

// Each value must lie strictly within 0.75% of `mean`: around 100, 100.7 passes and 100.8 fails.
// The negated `<` makes a NaN fail as well, which a plain `>=` test would let through.
bool group_close(const std::vector<double>& group, double mean) {
  for (double x : group)
    if (!(std::fabs(x - mean) / mean < 0.0075)) return false;
  return true;
}

// `window` must point at five consecutive rows. The result spans the first to the fifth, and its
// high and low are those of the fifth.
ChartResult append_row(const std::string& name, const PivotRow* window) {
  return ChartResult{name, window[0]._id, window[4]._id, window[4].high, window[4].low};
}

}  // namespace chart

// ---- Pivots ------------------------------------------------------------------------------------

PivotMarker PatternDetector::pivotid(const CandleTable& df, int l, int n1, int n2) const {
  const int64_t rows = static_cast<int64_t>(df.size());
  if (int64_t{l} - n1 < 0 || int64_t{l} + n2 >= rows || l < 0 || l >= rows) return PivotMarker::none();
  bool is_low = true;
  bool is_high = true;
  const Candle& row = df[l];
  for (int i = l - n1; i <= l + n2; ++i) {
    if (row.low > df[i].low) is_low = false;
    if (row.high < df[i].high) is_high = false;
  }
  if (is_low && is_high) return PivotMarker::both();
  if (is_low) return PivotMarker::low();
  if (is_high) return PivotMarker::high();
  return PivotMarker::none();
}

MarkedTable PatternDetector::mark_pivots(const CandleTable& df) const {
  MarkedTable marked;
  marked.reserve(df.size());
  for (size_t i = 0; i < df.size(); ++i)
    marked.push_back(MarkedCandle{df[i], pivotid(df, static_cast<int>(i), n1, n2)});
  return marked;
}

// Returns the reduced pivots together with an unchanged copy of the marked input.
std::pair<PivotTable, MarkedTable> PatternDetector::Pi_value(const MarkedTable& prices) const {
  // Only turning points reach the scan: rows marked neither (0) or both (an outside candle)
  // would be read as pivots they are not.
  PivotTable filtered;
  for (const MarkedCandle& m : prices) {
    if (!m.pivot.is_high() && !m.pivot.is_low()) continue;
    const Candle& c = m.candle;
    filtered.push_back(PivotRow{c.date, c.open, c.high, c.low, c.close, c.volume, m.pivot});
  }
  // Every neighbouring pair is judged on the filtered rows before any goes.
  std::vector<bool> drop(filtered.size(), false);
  // In two neighbouring highs the lower goes, in two neighbouring lows the higher; on a tie the
  // earlier goes. Highs of 105, 103, 104 lose just 103, which leaves 105 and 104 side by side, so
  // callers must not assume that highs and lows alternate.
  for (size_t i = 1; i < filtered.size(); ++i) {
    const PivotRow& last = filtered[i - 1];
    const PivotRow& cur = filtered[i];
    if (last.pivot.is_high() && cur.pivot.is_high()) {
      drop[cur.high < last.high ? i : i - 1] = true;
    } else if (last.pivot.is_low() && cur.pivot.is_low()) {
      drop[cur.low > last.low ? i : i - 1] = true;
    }
  }
  PivotTable reduced;
  reduced.reserve(filtered.size());
  for (size_t i = 0; i < filtered.size(); ++i)
    if (!drop[i]) reduced.push_back(filtered[i]);
  return {std::move(reduced), prices};
}

// ---- The window scan -----------------------------------------------------------------------------

namespace {

// Five turning prices, oldest first. rtop_g1 is the mean of e1, e3 and e5, and rtop_g2 that of e2
// and e4, each filled in by chart_patterns.
struct Window {
  double e1, e2, e3, e4, e5;
  double rtop_g1, rtop_g2;
  bool groups_close() const {
    return chart::group_close({e1, e3, e5}, rtop_g1) && chart::group_close({e2, e4}, rtop_g2);
  }
};

using chart::pair_close;

// The eleven rules in scan order. The order conditions come first, then closeness.
bool holds(int rule, const Window& w) {
  const double e1 = w.e1, e2 = w.e2, e3 = w.e3, e4 = w.e4, e5 = w.e5;
  // The case numbers are positions in kChartPatterns, which also supplies the reported name, so
  // the two orders must change together.
  switch (rule) {
    case 0:  // Head_And_Shoulders
      // Prices 100, 95, 110, 95.5, 100.5 pass: the middle is highest, the outer two differ by 0.5
      // (limit 1.0025) and the two between by 0.5 (limit 0.9525).
      return e1 > e2 && e3 > e1 && e3 > e5 && pair_close(e1, e5, 0.01) && pair_close(e2, e4, 0.01);
    case 1:  // Inverse_Head_And_Shoulders
      return e1 < e2 && e3 < e1 && e3 < e5 && pair_close(e1, e5, 0.03) && pair_close(e2, e4, 0.03);
    case 2:  // Rectangle_Top
      return e1 > e2 && w.groups_close() && std::min({e1, e3, e5}) > std::max(e2, e4);
    case 3:  // Rectangle_Bottom: the same direction of the last test as Rectangle_Top, kept as given
      return e1 < e2 && w.groups_close() && std::max({e1, e3, e5}) > std::min(e2, e4);
    case 4:  // Double_Top
      // At 0.0001 the matching prices may differ by about 0.01 at a price of 100, far tighter than
      // the 0.003 of case 5.
      return e1 < e2 && e2 > e3 && e4 > e3 && e5 < e4 && pair_close(e1, e5, 0.0001) && pair_close(e2, e4, 0.0001) &&
             pair_close(e3, e5, 0.0001);
    case 5:  // Double_Bottom
      return e1 > e2 && e2 < e3 && e3 > e4 && e5 > e4 && pair_close(e1, e5, 0.003) && pair_close(e2, e4, 0.003) &&
             pair_close(e3, e5, 0.003);
    case 6:  // Pennant_Flag
      // The swings narrow from both sides, as in 100, 110, 102, 108, 104.
      return e2 > e1 && e3 < e2 && e3 > e1 && e4 > e3 && e4 < e2 && e5 > e3 && e5 < e4 && pair_close(e1, e3, 0.1);
    case 7:  // Cup_And_Handle
      return e1 > e2 && e3 <= e2 && e4 > std::max(e1, e2) && e5 > e3 && e5 < e4;
    case 8:  // Broadening_Top
      // The swings widen: 100, 95, 104, 90, 108 passes, each step of the upper prices staying
      // within 10%.
      return e1 > e2 && e3 > e1 && e4 < e2 && e5 > e3 && pair_close(e1, e3, 0.1) && pair_close(e3, e5, 0.1);
    case 9:  // Triangle_Top
      // Falling upper prices over level lower ones, such as 110, 100, 107, 101, 104. Case 10 is
      // the counterpart, with level upper prices and rising lower ones.
      return e1 > e2 && e2 < e3 && e3 < e1 && e4 < e3 && e5 > e4 && e5 < e3 && pair_close(e2, e4, 0.03);
    case 10:  // Triangle_Bottom
      return e1 > e2 && e2 < e3 && e4 < e3 && e4 > e2 && e5 > e4 && e5 < e3 && pair_close(e1, e3, 0.03);
  }
  return false;
}

}  // namespace

std::pair<ChartHits, ChartResults> PatternDetector::chart_patterns(const PivotTable& shrt,
                                                                   std::string_view selected_pattern,
                                                                   int max_bars) const {
  constexpr int kRules = static_cast<int>(std::size(kChartPatterns));
  std::vector<int> rules;
  // "all" selects each rule in array order; a name that matches none leaves the list empty, and
  // the result is then empty, not an error.
  for (int r = 0; r < kRules; ++r)
    if (selected_pattern == "all" || selected_pattern == kChartPatterns[r]) rules.push_back(r);

  ChartHits patterns;
  ChartResults results;
  if (rules.empty()) return {patterns, results};
  // Windows are labelled 0..4 afresh, so the span compared with max_bars is always 4.
  constexpr int kFirstLabel = 0, kLastLabel = 4;
  // The window covers rows i - 5 to i - 1, so row i itself is outside it and at least six pivots
  // are needed: with six, the single window is rows 0 to 4.
  for (size_t i = 5; i < shrt.size(); ++i) {
    // As the span is fixed at 4, max_bars works as a switch: below 4 no window is examined, from 4
    // up they all are.
    if (kLastLabel - kFirstLabel > max_bars) continue;
    const PivotRow* window = &shrt[i - 5];
    double e[5];
    for (int k = 0; k < 5; ++k) e[k] = window[k].pivot.is_high() ? window[k].high : window[k].low;
    Window w{e[0], e[1], e[2], e[3], e[4], (e[0] + e[2] + e[4]) / 3, (e[1] + e[3]) / 2};
    // Rules do not exclude each other: a window that satisfies several adds one hit and one result
    // row for each.
    for (int r : rules) {
      if (!holds(r, w)) continue;
      std::string name(kChartPatterns[r]);
      patterns[name].emplace_back(kFirstLabel, kLastLabel);
      results.push_back(chart::append_row(name, window));
    }
  }
  return {std::move(patterns), std::move(results)};
}

// Runs the whole chain for one pattern name: mark, reduce, scan. Too few candles simply give no
// rows.
ChartResults PatternDetector::chart_results(const CandleTable& candles, std::string_view pattern, int max_bars) const {
  return chart_patterns(Pi_value(mark_pivots(candles)).first, pattern, max_bars).second;
}

// Names follow the order of the request, and repeats are removed within one requested entry but
// not across entries: asking for "all" and "Double_Top" can return Double_Top twice. Pivots are
// worked out again for each entry.
std::vector<std::string> PatternDetector::detect_chart(const CandleTable& ohlc_df,
                                                       const std::vector<std::string>& patterns_to_check,
                                                       int max_bars) const {
  std::vector<std::string> found;
  if (patterns_to_check.empty()) return found;
  for (const std::string& name : patterns_to_check) {
    ChartResults rows = chart_results(ohlc_df, name, max_bars);
    std::vector<std::string> distinct;
    for (const ChartResult& row : rows)
      if (std::find(distinct.begin(), distinct.end(), row.pattern) == distinct.end()) distinct.push_back(row.pattern);
    found.insert(found.end(), distinct.begin(), distinct.end());
  }
  return found;
}

}  // namespace pattern_engine
