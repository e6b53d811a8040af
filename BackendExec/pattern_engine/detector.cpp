// The detector's registry, candle accessors, candle check and the detection entry points.
#include "BackendExec/pattern_engine/detector.h"

#include <algorithm>
#include <stdexcept>

namespace pattern_engine {

namespace {

using Rule = PatternDetector::Rule;

// Registry order; each entry calls the rule with the table alone.
const std::vector<std::pair<std::string, Rule>>& registry() {
  // Built on the first call, so it is ready when the global `detector` at the end of the file is
  // constructed during static initialisation. The lambdas capture nothing and receive the detector
  // as an argument, so an entry is not tied to one instance. The names are the keys callers ask
  // for; a new one also needs a line in `get_pattern_window_size`, or it gets the default of 3.
  static const std::vector<std::pair<std::string, Rule>> table{
      {"White_Marubozu", [](const PatternDetector& d, const CandleTable& df) { return d.white_marubozu(df); }},
      {"Bullish_Engulfing", [](const PatternDetector& d, const CandleTable& df) { return d.bullish_engulfing(df); }},
      {"Bullish_Harami", [](const PatternDetector& d, const CandleTable& df) { return d.bullish_harami(df); }},
      {"On_Neck", [](const PatternDetector& d, const CandleTable& df) { return d.on_neck(df); }},
      {"Hanging_Man", [](const PatternDetector& d, const CandleTable& df) { return d.hanging_man(df); }},
      {"Bearish_Engulfing", [](const PatternDetector& d, const CandleTable& df) { return d.bearish_engulfing(df); }},
      {"Dark_Cloud_Cover", [](const PatternDetector& d, const CandleTable& df) { return d.dark_cloud_cover(df); }},
      {"Morning_Star", [](const PatternDetector& d, const CandleTable& df) { return d.morning_star(df); }},
      {"Evening_Star", [](const PatternDetector& d, const CandleTable& df) { return d.evening_star(df); }},
      {"Three_Black_Crows", [](const PatternDetector& d, const CandleTable& df) { return d.three_black_crows(df); }},
      {"Black_Marubozu", [](const PatternDetector& d, const CandleTable& df) { return d.black_marubozu(df); }},
      {"Three_Inside_Down", [](const PatternDetector& d, const CandleTable& df) { return d.three_inside_down(df); }},
      {"Bearish_Harami", [](const PatternDetector& d, const CandleTable& df) { return d.bearish_harami(df); }},
      {"Tweezer_Top", [](const PatternDetector& d, const CandleTable& df) { return d.tweezer_top(df); }},
      {"Three_Outside_Down", [](const PatternDetector& d, const CandleTable& df) { return d.three_outside_down(df); }},
      {"Shooting_Star", [](const PatternDetector& d, const CandleTable& df) { return d.shooting_star(df); }},
      {"Doji", [](const PatternDetector& d, const CandleTable& df) { return d.doji(df); }},
      {"Falling_Three_Methods",
       [](const PatternDetector& d, const CandleTable& df) { return d.falling_three_methods(df); }},
      {"Rising_Three_Methods",
       [](const PatternDetector& d, const CandleTable& df) { return d.raising_three_methods(df); }},
      {"Tweezer_Bottom", [](const PatternDetector& d, const CandleTable& df) { return d.tweezer_bottom(df); }},
      {"Hammer", [](const PatternDetector& d, const CandleTable& df) { return d.hammer(df); }},
      {"Three_White_Soldiers",
       [](const PatternDetector& d, const CandleTable& df) { return d.three_white_soldiers(df); }},
  };
  return table;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// `n1` and `n2` are how many candles a pivot needs before and after it.
PatternDetector::PatternDetector(int pivot_lookback_before, int pivot_lookback_after)
    : n1(pivot_lookback_before), n2(pivot_lookback_after), candlestick_patterns_(registry()) {}

// Counts back from the newest row: n = 1 is the last one, and in a table of 5 rows n = 2 is index
// 3. The result refers into `df`, so it must not outlive the table.
const Candle& PatternDetector::_last(const CandleTable& df, int n) const {
  // The n < 1 test has to come first, because a negative n cast to an unsigned size would turn
  // into a huge number.
  if (n < 1 || static_cast<size_t>(n) > df.size())
    throw std::out_of_range("candle position -" + std::to_string(n) + " is outside a table of " +
                            std::to_string(df.size()) + " rows");
  return df[df.size() - static_cast<size_t>(n)];
}

// Returns a copy of up to `window_size` rows ending at `end_idx`, with fewer at the table's edges:
// end 1 with size 3 gives rows 0 and 1.
CandleTable PatternDetector::_get_window_data(const CandleTable& df, int end_idx, int window_size) const {
  if (end_idx < 0 || df.empty()) return {};
  int last = std::min<int>(end_idx, static_cast<int>(df.size()) - 1);
  // Uses the requested end, not the clamped one, so a window past the table shrinks instead of
  // sliding back. With 10 rows, end 12 and size 5 it covers rows 8 and 9; with end 20 the start is
  // 16 and the result is empty.
  int start = std::max(0, end_idx - window_size + 1);
  if (start > last) return {};
  return CandleTable(df.begin() + start, df.begin() + last + 1);
}

// How many candles a pattern needs, newest included. A value that is not text, or a name not
// listed here, gives 3.
int PatternDetector::get_pattern_window_size(const core::Value& pattern_name) const {
  if (!pattern_name.is_string()) return 3;
  std::string_view name = pattern_name.as_string();
  if (one_of(name, {"White_Marubozu", "Black_Marubozu", "Doji", "Shooting_Star"})) return 1;
  if (one_of(name, {"Bullish_Engulfing", "Bearish_Engulfing", "Bullish_Harami", "Bearish_Harami", "Tweezer_Top",
                    "Tweezer_Bottom", "On_Neck", "Dark_Cloud_Cover"}))
    return 2;
  if (one_of(name, {"Morning_Star", "Evening_Star", "Three_Black_Crows", "Three_White_Soldiers", "Three_Inside_Down",
                    "Three_Outside_Down"}))
    return 3;
  if (one_of(name, {"Rising_Three_Methods", "Falling_Three_Methods"})) return 5;
  // Their rules compare the newest close with the close five candles earlier.
  if (one_of(name, {"Hammer", "Hanging_Man"})) return 6;
  return 3;
}

std::vector<std::string> PatternDetector::detect_candlestick(const CandleTable& df,
                                                             const std::vector<std::string>& pattern_names) const {
  std::vector<std::string> detected;
  // Driven by the request, not the registry: results come in the order asked and a repeated name
  // is tested and reported again.
  for (const std::string& name : pattern_names) {
    auto it = std::find_if(candlestick_patterns_.begin(), candlestick_patterns_.end(),
                           [&](const auto& entry) { return entry.first == name; });
    // An unknown name is skipped without an error, so a misspelt pattern looks the same as one
    // that was not found.
    if (it == candlestick_patterns_.end()) continue;
    // The rule gets the whole table, and anything it throws, such as the range error from `_last`,
    // ends the call and loses the names found so far.
    if (it->second(*this, df)) detected.push_back(name);
  }
  return detected;
}

std::vector<std::string> PatternDetector::detect_candlestick(const CandleTable& df,
                                                             const std::string& pattern_name) const {
  return detect_candlestick(df, std::vector<std::string>{pattern_name});
}

// The two detections use separate tables, and `max_bars` applies to the chart part only. Both keys
// are present in the result even when their lists are empty.
std::map<std::string, std::vector<std::string>> PatternDetector::detect_both(
    const CandleTable& df, const CandleTable& chart_df, const std::vector<std::string>& candle_list,
    const std::vector<std::string>& chart_list, int max_bars) const {
  std::map<std::string, std::vector<std::string>> out;
  out["candlestick"] = detect_candlestick(df, candle_list);
  out["chart"] = detect_chart(chart_df, chart_list, max_bars);
  return out;
}

std::optional<Ohlc> PatternDetector::_safe_ohlc_extract(const Candle& candle) const {
  Ohlc p{candle.open, candle.high, candle.low, candle.close};
  // Positive tests: a missing price (NaN) fails them.
  if (!(p.open > 0 && p.high > 0 && p.low > 0 && p.close > 0)) return std::nullopt;
  double body_low = p.close < p.open ? p.close : p.open;
  double body_high = p.close > p.open ? p.close : p.open;
  // The body must lie within the range, touching allowed, so a candle with four equal prices
  // passes. Open 100, close 102, low 99, high 101 is refused because the close is above the high.
  if (!(p.low <= body_low && p.high >= body_high)) return std::nullopt;
  return p;
}

// Checks the newest candle only; a true result says nothing about the rows before it.
bool PatternDetector::_validate_candle_data(const CandleTable& df) const {
  if (df.empty()) return false;
  return _safe_ohlc_extract(df.back()).has_value();
}

// Shared instance with look-backs of 7 and 7. A table needs at least 15 candles before any row can
// be a pivot.
const PatternDetector detector{7, 7};

}  // namespace pattern_engine
