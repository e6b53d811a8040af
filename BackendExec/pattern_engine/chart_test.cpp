// Chart patterns: pivot markers, the pivot reduction, the window scan's rules and closeness
// tests, and detect_chart over real candles.
#include <gtest/gtest.h>

#include "BackendExec/pattern_engine/detector.h"
#include "BackendExec/pattern_engine/testing/candles.h"

using namespace pattern_engine;
using namespace pattern_engine::testing;

namespace {

using Kind = PivotMarker::Kind;

// A pivot table whose window values are `e`: a High row's high is its value, a Low row's low.
PivotTable pivots(const std::vector<std::pair<Kind, double>>& e) {
  // Each row also gets a far side 0.5 away from its value: High 100 becomes high 100, low 99.5,
  // and Low 99 becomes low 99, high 99.5. The rows sit three minutes apart, so `_id` is unique and
  // a test can identify a row by it.
  PivotTable t;
  Minute m = first_minute();
  for (const auto& [kind, v] : e) {
    PivotRow r;
    r._id = m;
    m = m + 3;
    r.pivot = PivotMarker{kind, {}};
    r.high = kind == Kind::High ? v : v + 0.5;
    r.low = kind == Kind::High ? v - 0.5 : v;
    r.open = r.close = (r.high + r.low) / 2;
    t.push_back(r);
  }
  return t;
}

// Alternating High, Low, ... markers over the values, then one more row that never enters a window.
PivotTable alternating(const std::vector<double>& e) {
  // Five values give six rows, which is exactly one window, because the scan leaves the newest row
  // out. The added row continues the alternation, so after five values it is a Low of 50.
  std::vector<std::pair<Kind, double>> rows;
  for (size_t i = 0; i < e.size(); ++i) rows.push_back({i % 2 == 0 ? Kind::High : Kind::Low, e[i]});
  rows.push_back({rows.size() % 2 == 0 ? Kind::High : Kind::Low, 50});
  return pivots(rows);
}

// Order and repeats are kept, so comparing the result with a list also checks the scan order of
// the rules.
std::vector<std::string> names(const ChartResults& rows) {
  std::vector<std::string> out;
  for (const ChartResult& r : rows) out.push_back(r.pattern);
  return out;
}

// The candles are one minute apart. The distinct dates let the reduction test trace each surviving
// row back to its input position.
MarkedTable marked(const std::vector<std::tuple<PivotMarker, double, double>>& rows) {
  MarkedTable t;
  Minute m = first_minute();
  for (const auto& [marker, high, low] : rows) {
    t.push_back(MarkedCandle{Candle{m, low, high, low, high, 1}, marker});
    m = m + 1;
  }
  return t;
}

}  // namespace

// ---- pivotid ----

TEST(Pivotid, Table) {
  PatternDetector d;
  struct Case {
    const char* what;
    std::vector<Ohlc4> rows;  // open, high, low, close: only high and low count
    int l, n1, n2;
    PivotMarker expected;
  };
  // Builds rows from (high, low) pairs, opening at the low and closing at the high so that each
  // row is a consistent candle.
  auto hl = [](std::vector<std::pair<double, double>> v) {
    std::vector<Ohlc4> rows;
    for (auto [h, l] : v) rows.push_back({l, h, l, h});
    return rows;
  };
  // Row 2 has the highest high, 15, but its low of 14 is also the highest low, so it can be marked
  // only as a high.
  const auto peak = hl({{10, 9}, {11, 10}, {15, 14}, {12, 11}, {9, 8}});
  // A row needs n1 rows before it and n2 after it: l = 1 with n1 = 2 would reach row -1, and l = 3
  // with n2 = 2 would reach row 5 of five. The two cases with 20 identical rows isolate that
  // margin check, since ties keep both flags and only the margin can give none. Only a strictly
  // higher high, such as 16 against 15, clears the flag; an equal one or NaN does not.
  const Case cases[] = {
      {"the peak", peak, 2, 2, 2, PivotMarker::high()},
      {"too near the start", peak, 1, 2, 2, PivotMarker::none()},
      {"too near the end", peak, 3, 2, 2, PivotMarker::none()},
      {"the first row", peak, 0, 2, 2, PivotMarker::none()},
      {"the last row", peak, 4, 2, 2, PivotMarker::none()},
      {"a trough", hl({{10, 9}, {11, 10}, {9, 5}, {12, 11}, {13, 8}}), 2, 2, 2, PivotMarker::low()},
      {"an equal high keeps the flag", hl({{15, 9}, {11, 10}, {15, 14}, {12, 11}, {9, 8}}), 2, 2, 2,
       PivotMarker::high()},
      {"highest high and lowest low", hl({{10, 9}, {11, 10}, {20, 1}, {12, 11}, {9, 8}}), 2, 2, 2, PivotMarker::both()},
      {"neither", hl({{16, 9}, {11, 10}, {15, 14}, {12, 11}, {9, 8}}), 2, 2, 2, PivotMarker::none()},
      {"l = 3 with n1 = 7", hl(std::vector<std::pair<double, double>>(20, {10, 9})), 3, 7, 7, PivotMarker::none()},
      {"l = rows - 5 with n2 = 7", hl(std::vector<std::pair<double, double>>(20, {10, 9})), 15, 7, 7,
       PivotMarker::none()},
      {"a missing high does not beat the row", hl({{NaN, 9}, {11, 10}, {15, 14}, {12, 11}, {9, 8}}), 2, 2, 2,
       PivotMarker::high()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.pivotid(table(c.rows), c.l, c.n1, c.n2), c.expected);
  }
}

TEST(Pivotid, MarkPivotsUsesTheDetectorsLookBacks) {
  // Fifteen rows with look-backs of 7 and 7 leave row 7 as the only one with enough neighbours on
  // both sides.
  CandleTable t = table(std::vector<Ohlc4>(15, Ohlc4{100, 101, 99, 100}));
  t[7].high = 110;
  // Raised above the other rows' 99 so that row 7 is not a low as well; a tie at 99 would keep the
  // low flag and give both().
  t[7].low = 99.5;
  MarkedTable m = detector.mark_pivots(t);
  ASSERT_EQ(m.size(), 15u);
  for (size_t i = 0; i < m.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m[i].pivot, i == 7 ? PivotMarker::high() : PivotMarker::none());
    EXPECT_EQ(m[i].candle.date, t[i].date);
  }
}

// ---- Pi_value ----

TEST(PiValue, Table) {
  PatternDetector d;
  const PivotMarker H = PivotMarker::high(), L = PivotMarker::low(), Z = PivotMarker::none(), B = PivotMarker::both();
  struct Case {
    const char* what;
    std::vector<std::tuple<PivotMarker, double, double>> rows;  // marker, high, low
    std::vector<size_t> kept;                                   // input positions
  };
  // The scan compares neighbours of the same kind and does not go back over what it kept. With
  // highs 5, 3, 4 the 3 goes, yet 5 and 4 both stay, so a reduced table can still hold two highs
  // side by side. Rows marked none, both or text leave before the scan, which makes the rows
  // around them neighbours: highs 10 and 12 meet across the text marker and 12 wins.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one row", {{H, 10, 9}}, {0}},
      {"equal highs: the later stays", {{H, 10, 9}, {H, 10, 8}, {Z, 9, 8}}, {1}},
      {"lower low of two lows stays", {{L, 6, 5}, {L, 6, 4}}, {1}},
      {"lower low first stays", {{L, 6, 4}, {L, 6, 5}}, {0}},
      {"highs 5, 3, 4: the middle goes", {{H, 5, 1}, {H, 3, 1}, {H, 4, 1}}, {0, 2}},
      {"highs 3, 4, 5: the last stays", {{H, 3, 1}, {H, 4, 1}, {H, 5, 1}}, {2}},
      {"high next to low: both stay", {{H, 10, 9}, {L, 8, 5}, {H, 11, 9}}, {0, 1, 2}},
      {"rows marked 0 or both never reach the scan",
       {{Z, 10, 9}, {H, 12, 9}, {B, 20, 1}, {L, 8, 5}, {Z, 9, 8}},
       {1, 3}},
      {"a text marker is dropped and its neighbours meet",
       {{H, 10, 9}, {PivotMarker::other("None"), 9, 8}, {H, 12, 9}},
       {2}},
      {"only unmarked rows", {{Z, 10, 9}, {B, 11, 8}, {Z, 9, 8}}, {}},
      {"a missing high keeps the later row", {{H, NaN, 9}, {H, 10, 9}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MarkedTable in = marked(c.rows);
    // The first table is the reduction, the second a full-length copy of the input with its
    // markers unchanged.
    auto [reduced, copy] = d.Pi_value(in);
    ASSERT_EQ(reduced.size(), c.kept.size());
    for (size_t i = 0; i < c.kept.size(); ++i) {
      EXPECT_EQ(reduced[i]._id, in[c.kept[i]].candle.date);
      EXPECT_EQ(reduced[i].pivot, in[c.kept[i]].pivot);
    }
    ASSERT_EQ(copy.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(copy[i].pivot, in[i].pivot);
  }
}

// ---- Closeness ----

TEST(ChartCloseness, PairAndGroup) {
  // The pair test includes its limit, which scales with the midpoint of the two values. 96 and
  // 104.25 differ by 8.25, over 0.08 x 100.125 = 8.01, and fail.
  EXPECT_TRUE(chart::pair_close(96, 104, 0.08));  // |8| <= 0.08 x 100 exactly
  EXPECT_FALSE(chart::pair_close(96, 104.25, 0.08));
  // The mean is about 100.03, so the limit is about 0.75; the farthest value, 100.7, is about 0.67
  // away and passes. Unlike the pair test, this one excludes its limit.
  EXPECT_TRUE(chart::group_close({100, 100.7, 99.4}, (100 + 100.7 + 99.4) / 3));
  EXPECT_FALSE(chart::group_close({100, 101, 99}, 100));
  EXPECT_FALSE(chart::group_close({100.75, 100}, 100));  // exactly 0.0075 fails
  EXPECT_TRUE(chart::group_close({100.5, 99.5}, 100));
  // One missing value makes the whole group not close, whatever the others are.
  EXPECT_FALSE(chart::group_close({NaN, 100}, 100));
}

// ---- chart_patterns ----

TEST(ChartPatterns, RulesTable) {
  PatternDetector d;
  struct Case {
    const char* what;
    std::vector<double> e;  // alternating High, Low, High, ... from e1
    const char* selected;
    std::vector<std::string> found;
  };
  // Where several rules match one window, the expected names stand in scan order, not alphabetical
  // order. Names are matched exactly, and an unknown or wrongly cased one gives an empty result
  // rather than an error. In the failing rectangle bottom, the highest of e1, e3, e5 is 100.1 and
  // the lowest of e2, e4 is 101, so the two groups do not overlap.
  const Case cases[] = {
      {"four rules on one window",
       {100, 99, 100.2, 99.1, 100.1},
       "all",
       {"Head_And_Shoulders", "Rectangle_Top", "Double_Bottom", "Triangle_Bottom"}},
      {"one rule asked", {100, 99, 100.2, 99.1, 100.1}, "Double_Bottom", {"Double_Bottom"}},
      {"a name in lower case", {100, 99, 100.2, 99.1, 100.1}, "double_bottom", {}},
      {"an unknown name", {100, 99, 100.2, 99.1, 100.1}, "Doji", {}},
      {"rectangle bottom", {100, 100.3, 100.5, 100.1, 100.2}, "Rectangle_Bottom", {"Rectangle_Bottom"}},
      {"rectangle bottom, highest of e1 e3 e5 not over lowest of e2 e4",
       {100, 101, 100.1, 101.1, 100.05},
       "Rectangle_Bottom",
       {}},
      {"inverse head and shoulders",
       {100, 101, 98, 101.5, 99},
       "Inverse_Head_And_Shoulders",
       {"Inverse_Head_And_Shoulders"}},
      {"double top", {98, 100, 98, 100, 98}, "Double_Top", {"Double_Top"}},
      {"pennant flag", {100, 106, 101, 105, 102}, "Pennant_Flag", {"Pennant_Flag"}},
      {"cup and handle, e3 equal to e2", {100, 95, 95, 110, 100}, "Cup_And_Handle", {"Cup_And_Handle"}},
      {"broadening top", {100, 98, 105, 97, 106}, "Broadening_Top", {"Broadening_Top"}},
      {"triangle top", {110, 100, 108, 101, 105}, "Triangle_Top", {"Triangle_Top"}},
      {"triangle bottom", {100, 98, 101, 99, 100.5}, "Triangle_Bottom", {"Triangle_Bottom"}},
      {"a missing value matches nothing", {100, 99, NaN, 99.1, 100.1}, "all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PivotTable t = alternating(c.e);
    auto [hits, rows] = d.chart_patterns(t, c.selected);
    EXPECT_EQ(names(rows), c.found);
    // `hits` is keyed by pattern and holds no entry for a rule that did not match, so with a
    // single window its size equals the number of result rows.
    EXPECT_EQ(hits.size(), c.found.size());
    for (const ChartResult& r : rows) {
      EXPECT_EQ(r.start_pattern, t[0]._id);
      EXPECT_EQ(r.End_pattern, t[4]._id);
      EXPECT_EQ(r.High_Price, t[4].high);
      EXPECT_EQ(r.Low_Price, t[4].low);
      // Each hit is a pair of row positions in the pivot table, first and last of the window, both
      // inclusive.
      EXPECT_EQ(hits.at(r.pattern), (std::vector<std::pair<int, int>>{{0, 4}}));
    }
  }
}

TEST(ChartPatterns, WindowsSlideOverAllButTheNewestRow) {
  PatternDetector d;
  // Five rows: no window. Six: one, the sixth row unused.
  PivotTable five = alternating({100, 99, 100.2, 99.1});
  ASSERT_EQ(five.size(), 5u);
  EXPECT_TRUE(d.chart_patterns(five).second.empty());
  EXPECT_TRUE(d.chart_patterns(five).first.empty());

  // Two matching windows: rows 0-4 and rows 2-6 (both H L H L H); the last result row belongs to
  // the newest window and, within it, the rule last in scan order.
  PivotTable seven = alternating({100, 99, 100.2, 99.1, 100.1, 99.05, 100.15});
  // Eight rows give three windows, starting at rows 0, 1 and 2. The middle one starts on a Low and
  // does not match Double_Bottom, hence two results below.
  ASSERT_EQ(seven.size(), 8u);
  ChartResults rows = d.chart_patterns(seven, "Double_Bottom").second;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].End_pattern, seven[4]._id);
  EXPECT_EQ(rows[1].start_pattern, seven[2]._id);
  EXPECT_EQ(rows[1].End_pattern, seven[6]._id);
  ChartResults all = d.chart_patterns(seven).second;
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().End_pattern, seven[6]._id);
  // Triangle_Bottom comes after Double_Bottom in the scan but does not match the newest window, so
  // Double_Bottom ends the list.
  EXPECT_EQ(all.back().pattern, "Double_Bottom");
}

TEST(ChartPatterns, OnlyHighMarkersGiveTheirHighAndTheFifthRowGivesThePrices) {
  PatternDetector d;
  // The same values as the four-rule window, the fifth row marked Low: its low is the value, and
  // High_Price / Low_Price are its own high and low.
  PivotTable t = pivots({{Kind::High, 100},
                         {Kind::Low, 99},
                         {Kind::High, 100.2},
                         {Kind::Low, 99.1},
                         {Kind::Low, 100.1},
                         {Kind::Low, 50}});
  ChartResults rows = d.chart_patterns(t, "Double_Bottom").second;
  ASSERT_EQ(rows.size(), 1u);
  // The high is computed as 100.1 + 0.5, so it is compared with a rounding tolerance; the low is
  // the value itself and can be compared exactly.
  EXPECT_DOUBLE_EQ(rows[0].High_Price, 100.6);
  EXPECT_EQ(rows[0].Low_Price, 100.1);
}

TEST(ChartPatterns, BarLimitBelowTheWindowSpanSkipsEveryWindow) {
  PatternDetector d;
  PivotTable t = alternating({100, 99, 100.2, 99.1, 100.1});
  // The limit counts row positions, not time: the window runs from row 0 to row 4, a span of 4,
  // although its ends are 12 minutes apart. A limit of 3 skips it and a limit of 4 still admits
  // it.
  EXPECT_TRUE(d.chart_patterns(t, "all", 3).second.empty());
  EXPECT_EQ(d.chart_patterns(t, "all", 4).second.size(), 4u);
}

// ---- detect_chart over candles ----

namespace {
// Candles whose pivots with look-backs 2 and 2 are H 100, L 99, H 100.2, L 99.1, H 100.1, L 99:
// a pivot every other candle, a middle candle between, two candles of margin at each end.
CandleTable zigzag() {
  // The pivots land on rows 2, 4, 6, 8, 10 and 12 of 15. That makes six pivot rows and so one
  // window, rows 2 to 10, with the last low left out as the newest row. The highs and lows of the
  // middle candles stay inside those of the pivots beside them, so they earn no marker.
  std::vector<Ohlc4> rows;
  auto mid = [&](double c) { rows.push_back({c, c + 0.1, c - 0.1, c}); };
  auto high = [&](double e) { rows.push_back({e - 0.1, e, e - 0.2, e - 0.1}); };
  auto low = [&](double e) { rows.push_back({e + 0.1, e + 0.2, e, e + 0.1}); };
  mid(99.5);
  mid(99.5);
  high(100);
  mid(99.5);
  low(99);
  mid(99.6);
  high(100.2);
  mid(99.6);
  low(99.1);
  mid(99.6);
  high(100.1);
  mid(99.5);
  low(99);
  mid(99.5);
  mid(99.5);
  return table(rows);
}
}  // namespace

TEST(DetectChart, FindsThePatternsOfTheCandlesPivots) {
  PatternDetector d(2, 2);
  const CandleTable candles = zigzag();
  const CandleTable before = candles;
  EXPECT_EQ(d.detect_chart(candles, {"all"}),
            (std::vector<std::string>{"Head_And_Shoulders", "Rectangle_Top", "Double_Bottom", "Triangle_Bottom"}));
  // The answer follows the request list: a name asked twice is reported twice, and one that does
  // not match is left out.
  EXPECT_EQ(d.detect_chart(candles, {"Double_Top", "Double_Bottom", "Double_Bottom"}),
            (std::vector<std::string>{"Double_Bottom", "Double_Bottom"}));
  EXPECT_TRUE(d.detect_chart(candles, {}).empty());
  EXPECT_EQ(candles.size(), before.size());

  // The executor's chain: marks, reduction, scan; the newest row's prices are the breakout levels.
  ChartResults rows = d.chart_results(candles, "Double_Bottom");
  // Pins `chart_results` to the three separate steps, so a change to one path that misses the
  // other shows up here.
  EXPECT_EQ(rows, d.chart_patterns(d.Pi_value(d.mark_pivots(candles)).first, "Double_Bottom").second);
  ASSERT_EQ(rows.size(), 1u);
  // Rows 2 and 10 are the first and fifth pivots, so the dates in a result are those of the
  // original candles.
  EXPECT_EQ(rows[0].start_pattern, candles[2].date);
  EXPECT_EQ(rows[0].End_pattern, candles[10].date);
  EXPECT_EQ(rows[0].High_Price, 100.1);
  EXPECT_EQ(rows[0].Low_Price, candles[10].low);

  // With look-backs 7 and 7 these 15 candles hold one possible pivot row and no pattern.
  EXPECT_TRUE(detector.detect_chart(candles, {"all"}).empty());
  // An empty table gives an empty answer instead of an exception.
  EXPECT_TRUE(detector.detect_chart(CandleTable{}, {"all"}).empty());
}
