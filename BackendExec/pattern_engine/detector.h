#pragma once
// PatternDetector: the pattern engine's detection object. It holds the registry of the 22
// candlestick pattern names a script can carry (its "Pattern" and "Pattern2") with the rule of
// each and the number of candles it needs, and the two pivot look-backs of chart detection.
//
// After construction it is read-only: the one process-wide `detector` is shared by the
// candlestick and chart worker threads without a lock. No operation logs, writes, keeps state or
// changes the table it is given.
//
// Errors: the rules and detect_candlestick catch nothing. `_last` past the table's start throws
// std::out_of_range, which reaches the caller of a rule that reads more rows than the table has
// (a rule without its own row check). A comparison with a missing value (NaN) is false: the
// rules are written as positive tests, `a >= b`, never `!(a < b)`.
//
// Chart detection: every row gets a pivot marker (pivotid), the marked table is reduced to its
// pivots (Pi_value) and windows of five neighbouring pivots are tested against eleven chart
// rules (chart_patterns). chart_results is that chain for one name: detect_chart and the chart
// executor of the pattern runtime both go through it, so both see the same pivots.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BackendExec/pattern_engine/candles.h"

namespace pattern_engine {

// ---- Pivots and chart results -----------------------------------------------------------------

// What pivotid says of one row: High (the window's highest high, not its lowest low), Low (the
// reverse), Both (both at once: a missing number in the stored marker), None (neither, or too
// near an end: the integer 0). Other carries any other text a caller put in a marker column.
struct PivotMarker {
  enum class Kind { High, Low, Both, None, Other };
  Kind kind = Kind::None;
  std::string text;  // Other only

  static PivotMarker high() { return {Kind::High, {}}; }
  static PivotMarker low() { return {Kind::Low, {}}; }
  static PivotMarker both() { return {Kind::Both, {}}; }
  static PivotMarker none() { return {Kind::None, {}}; }
  static PivotMarker other(std::string t) { return {Kind::Other, std::move(t)}; }
  bool is_high() const { return kind == Kind::High; }
  bool is_low() const { return kind == Kind::Low; }
  bool operator==(const PivotMarker&) const = default;
};

// A candle with its marker (the candle table plus the column `pivot`).
struct MarkedCandle {
  Candle candle;
  PivotMarker pivot;
};
using MarkedTable = std::vector<MarkedCandle>;

// A row of the reduced frame: the candle's time is named `_id` there.
struct PivotRow {
  Minute _id;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  PivotMarker pivot;
};
using PivotTable = std::vector<PivotRow>;

// One chart pattern found: its name, the candle times of the window's first and last pivot, and
// the last pivot candle's own high and low (the breakout levels).
struct ChartResult {
  std::string pattern;
  Minute start_pattern;
  Minute End_pattern;
  double High_Price = 0;
  double Low_Price = 0;
  bool operator==(const ChartResult&) const = default;
};
using ChartResults = std::vector<ChartResult>;
// Per name that held, one (first, last) window label pair per window: always (0, 4). No caller
// reads it.
using ChartHits = std::map<std::string, std::vector<std::pair<int, int>>>;

// The chart-pattern names in scan order; "all" runs every one.
inline constexpr std::string_view kChartPatterns[] = {
    "Head_And_Shoulders", "Inverse_Head_And_Shoulders",
    "Rectangle_Top",      "Rectangle_Bottom",
    "Double_Top",         "Double_Bottom",
    "Pennant_Flag",       "Cup_And_Handle",
    "Broadening_Top",     "Triangle_Top",
    "Triangle_Bottom",
};

// The chart scan's helpers, for its tests.
namespace chart {
// |a - b| <= tol x (a + b) / 2.
bool pair_close(double a, double b, double tol);
// Every price of the group, in order: |x - mean| / mean < 0.0075; stops at the first that fails.
bool group_close(const std::vector<double>& group, double mean);
// The result row of a window of five pivot rows: name, window row 0's and row 4's _id, and row
// 4's high and low.
ChartResult append_row(const std::string& name, const PivotRow* window);
}  // namespace chart

// ---- The detector -------------------------------------------------------------------------------

// The four prices of a usable candle.
struct Ohlc {
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  bool operator==(const Ohlc&) const = default;
};

class PatternDetector {
 public:
  // A registry rule: the table alone, every threshold at its default.
  using Rule = bool (*)(const PatternDetector&, const CandleTable&);

  explicit PatternDetector(int pivot_lookback_before = 7, int pivot_lookback_after = 7);

  // name -> rule, the 22 entries in registry order.
  const std::vector<std::pair<std::string, Rule>>& candlestick_patterns() const { return candlestick_patterns_; }
  const int n1;  // pivot look-back before a candle
  const int n2;  // pivot look-back after a candle

  // The row n from the end (1 = newest); throws std::out_of_range when the table has fewer
  // than n rows (or n < 1).
  const Candle& _last(const CandleTable& df, int n = 1) const;

  // ---- Single candle (rules_single.cpp) ----
  bool white_marubozu(const CandleTable& df) const;
  bool black_marubozu(const CandleTable& df) const;
  bool doji(const CandleTable& df, double ratio_threshold = 0.1) const;
  // Both need more than trend_lookback rows and compare the newest close with the close
  // trend_lookback candles before it (6 candles with the default).
  bool hammer(const CandleTable& df, int trend_lookback = 5) const;
  bool hanging_man(const CandleTable& df, int trend_lookback = 5) const;
  bool shooting_star(const CandleTable& df) const;

  // ---- Two candles (rules_two.cpp); false with fewer than 2 rows ----
  bool bullish_engulfing(const CandleTable& df) const;
  bool bearish_engulfing(const CandleTable& df) const;
  bool bullish_harami(const CandleTable& df) const;
  bool bearish_harami(const CandleTable& df) const;
  bool tweezer_top(const CandleTable& df, double tol = 0.002) const;
  bool tweezer_bottom(const CandleTable& df, double tol = 0.0001) const;
  bool on_neck(const CandleTable& df) const;
  bool dark_cloud_cover(const CandleTable& df) const;

  // ---- Three and five candles (rules_multi.cpp); false with too few rows ----
  bool morning_star(const CandleTable& df) const;
  bool evening_star(const CandleTable& df) const;
  bool three_black_crows(const CandleTable& df) const;
  bool three_white_soldiers(const CandleTable& df) const;
  bool three_inside_down(const CandleTable& df) const;
  bool three_outside_down(const CandleTable& df) const;
  bool raising_three_methods(const CandleTable& df) const;  // "Rising_Three_Methods"
  bool falling_three_methods(const CandleTable& df) const;

  // ---- Chart patterns (chart.cpp) ----
  // The marker of row l over rows l - n1 .. l + n2; None when the window leaves the table.
  PivotMarker pivotid(const CandleTable& df, int l, int n1, int n2) const;
  // A copy of df with every row's marker by this detector's n1 and n2.
  MarkedTable mark_pivots(const CandleTable& df) const;
  // First: the rows marked High or Low, in time order, of two neighbours with the same marker
  // only the higher high (High) or the lower low (Low) kept, the later one on a tie; all pairs
  // are judged before any row goes. Second: an unchanged copy of prices.
  std::pair<PivotTable, MarkedTable> Pi_value(const MarkedTable& prices) const;
  // Windows of rows i-5 .. i-1 for i = 5 .. size-1 (the newest row never enters one), each tested
  // against selected_pattern's rule, or every rule in kChartPatterns order for "all"; an unknown
  // name finds nothing. A window is skipped when its label span (4) exceeds max_bars.
  std::pair<ChartHits, ChartResults> chart_patterns(const PivotTable& shrt, std::string_view selected_pattern = "all",
                                                    int max_bars = 35) const;

  // The result rows of one chart-pattern name (or "all") on candles: mark_pivots, the pivot
  // table of Pi_value, chart_patterns. The last row is the newest window's.
  ChartResults chart_results(const CandleTable& candles, std::string_view pattern, int max_bars = 35) const;

  // A copy of rows max(0, end_idx - window_size + 1) .. end_idx.
  CandleTable _get_window_data(const CandleTable& df, int end_idx, int window_size = 1) const;
  // 1, 2, 3, 5 or 6 for a registry name; 3 for anything else, a value that is not text (null)
  // included.
  int get_pattern_window_size(const core::Value& pattern_name) const;

  // The names whose rule held on df, in the order asked; names outside the registry are
  // skipped, a name asked twice is tested twice.
  std::vector<std::string> detect_candlestick(const CandleTable& df,
                                              const std::vector<std::string>& pattern_names) const;
  std::vector<std::string> detect_candlestick(const CandleTable& df, const std::string& pattern_name) const;
  // Per requested name, the distinct names found (first appearance order); df is not changed.
  std::vector<std::string> detect_chart(const CandleTable& ohlc_df, const std::vector<std::string>& patterns_to_check,
                                        int max_bars = 35) const;
  // {"candlestick": detect_candlestick(df, candle_list), "chart": detect_chart(chart_df, ...)}.
  std::map<std::string, std::vector<std::string>> detect_both(const CandleTable& df, const CandleTable& chart_df,
                                                              const std::vector<std::string>& candle_list,
                                                              const std::vector<std::string>& chart_list,
                                                              int max_bars = 35) const;

  // The candle's four prices, or nullopt when one is missing or not above 0, or when low is
  // above the smaller or high below the larger of open and close.
  std::optional<Ohlc> _safe_ohlc_extract(const Candle& candle) const;
  // True when the table has rows and its newest candle is usable (_safe_ohlc_extract).
  bool _validate_candle_data(const CandleTable& df) const;

 private:
  std::vector<std::pair<std::string, Rule>> candlestick_patterns_;
};

// The pattern engine's one detector, look-backs 7 and 7, built when the library loads.
extern const PatternDetector detector;

}  // namespace pattern_engine
