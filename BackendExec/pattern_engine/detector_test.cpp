// The detector's registry, window sizes, name-by-name detection, candle accessors and the check
// of the newest candle.
#include <gtest/gtest.h>

#include "BackendExec/pattern_engine/detector.h"
#include "BackendExec/pattern_engine/testing/candles.h"

using namespace pattern_engine;
using namespace pattern_engine::testing;

namespace {
// A flat candle after a fall: both a hammer and a doji.
CandleTable hammer_and_doji() {
  // The five reference rows plus the flat one make six, the smallest table the hammer rule accepts
  // with its default look-back of 5. It compares the newest close, 100, with the close five
  // candles earlier, 101, and that drop is the fall.
  Ohlc4 ref{101, 101, 101, 101}, flat{100, 100, 100, 100};
  return table({ref, ref, ref, ref, ref, flat});
}
}  // namespace

// The vectors are compared element by element, so moving an entry in the registry fails this test
// just as renaming or dropping one does.
TEST(PatternDetector, RegistryHoldsTheTwentyTwoNamesInOrder) {
  std::vector<std::string> names;
  for (const auto& [name, rule] : detector.candlestick_patterns()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "White_Marubozu", "Bullish_Engulfing",     "Bullish_Harami",       "On_Neck",
                       "Hanging_Man",    "Bearish_Engulfing",     "Dark_Cloud_Cover",     "Morning_Star",
                       "Evening_Star",   "Three_Black_Crows",     "Black_Marubozu",       "Three_Inside_Down",
                       "Bearish_Harami", "Tweezer_Top",           "Three_Outside_Down",   "Shooting_Star",
                       "Doji",           "Falling_Three_Methods", "Rising_Three_Methods", "Tweezer_Bottom",
                       "Hammer",         "Three_White_Soldiers"}));
  EXPECT_EQ(detector.n1, 7);
  EXPECT_EQ(detector.n2, 7);
  // Two different look-backs are used because the shared detector's 7 and 7 could not reveal
  // swapped constructor arguments.
  PatternDetector other(3, 4);
  EXPECT_EQ(other.n1, 3);
  EXPECT_EQ(other.n2, 4);
}

TEST(PatternDetector, WindowSizes) {
  // The last three rows are not registry names and take the fallback of 3. "doji" is among them
  // because the lookup is case-sensitive: "Doji" gives 1.
  const std::pair<const char*, int> cases[] = {
      {"White_Marubozu", 1},
      {"Black_Marubozu", 1},
      {"Doji", 1},
      {"Shooting_Star", 1},
      {"Hammer", 6},
      {"Hanging_Man", 6},
      {"Bullish_Engulfing", 2},
      {"Bearish_Engulfing", 2},
      {"Bullish_Harami", 2},
      {"Bearish_Harami", 2},
      {"Tweezer_Top", 2},
      {"Tweezer_Bottom", 2},
      {"On_Neck", 2},
      {"Dark_Cloud_Cover", 2},
      {"Morning_Star", 3},
      {"Evening_Star", 3},
      {"Three_Black_Crows", 3},
      {"Three_White_Soldiers", 3},
      {"Three_Inside_Down", 3},
      {"Three_Outside_Down", 3},
      {"Rising_Three_Methods", 5},
      {"Falling_Three_Methods", 5},
      {"Head_And_Shoulders", 3},
      {"doji", 3},
      {"", 3},
  };
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(detector.get_pattern_window_size(name), size);
  }
  // A value that is not text, null or a number, must also get 3 instead of raising an error, since
  // a script's second pattern may be unset.
  EXPECT_EQ(detector.get_pattern_window_size(core::Value()), 3);
  EXPECT_EQ(detector.get_pattern_window_size(core::Value(int32_t{1})), 3);
  // Every window is enough for its rule: a table of exactly that size can match.
  for (const auto& [name, rule] : detector.candlestick_patterns()) {
    SCOPED_TRACE(name);
    // The table has exactly as many rows as the window size, for example six for "Hammer". A size
    // set too small would show as std::out_of_range from _last in a rule that has no row check of
    // its own.
    CandleTable t = table(std::vector<Ohlc4>(detector.get_pattern_window_size(name), Ohlc4{100, 101, 99, 100.5}));
    EXPECT_NO_THROW(rule(detector, t));
  }
}

TEST(PatternDetector, DetectCandlestickKeepsTheOrderAskedAndSkipsUnknownNames) {
  CandleTable t = hammer_and_doji();
  // A plain string literal selects the single-name overload. The calls below spell out
  // std::vector<std::string> because a bare braced list could also construct a std::string, which
  // would make the overload ambiguous.
  EXPECT_EQ(detector.detect_candlestick(t, "Doji"), (std::vector<std::string>{"Doji"}));
  EXPECT_EQ(detector.detect_candlestick(t, std::vector<std::string>{"Hammer", "Doji"}),
            (std::vector<std::string>{"Hammer", "Doji"}));
  EXPECT_EQ(detector.detect_candlestick(t, std::vector<std::string>{"Doji", "Hammer"}),
            (std::vector<std::string>{"Doji", "Hammer"}));
  // Repeated names are not merged here, unlike in detect_chart, which returns distinct names.
  EXPECT_EQ(detector.detect_candlestick(t, std::vector<std::string>{"Doji", "Doji"}),
            (std::vector<std::string>{"Doji", "Doji"}));
  // The empty answer has two causes: the first three names are not in the registry, while
  // "Hanging_Man" is, but its rule does not hold after a fall.
  EXPECT_EQ(detector.detect_candlestick(t, std::vector<std::string>{"doji", "", "Head_And_Shoulders", "Hanging_Man"}),
            std::vector<std::string>{});
  EXPECT_EQ(detector.detect_candlestick(t, std::vector<std::string>{}), std::vector<std::string>{});
  // The registry name differs from the rule's own name.
  CandleTable rising =
      table({{100, 110, 99, 109}, {108, 109, 100, 101}, {101, 102, 99, 101}, {101, 102, 98, 99}, {99, 120, 98, 119}});
  // The first candle rises from 100 to 109, the next three stay below its high of 110 and drift
  // down to 99, and the fifth closes at 119, above that high. Five rows are exactly this pattern's
  // window.
  EXPECT_EQ(detector.detect_candlestick(rising, "Rising_Three_Methods"),
            (std::vector<std::string>{"Rising_Three_Methods"}));
}

// The exception leaves detect_candlestick before it returns, so names that earlier rules had
// already matched are lost with it.
TEST(PatternDetector, DetectCandlestickLetsARuleErrorThrough) {
  // A one-row table: "Doji" reads it, "Shooting_Star" too; an empty one fails in _last.
  EXPECT_THROW(detector.detect_candlestick(CandleTable{}, std::vector<std::string>{"Hammer", "Doji"}),
               std::out_of_range);
}

TEST(PatternDetector, LastAndWindowData) {
  // Each row's prices equal its position counted from 1, so an open price alone tells which row
  // was returned.
  CandleTable t = table({{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}, {5, 5, 5, 5}});
  EXPECT_EQ(detector._last(t).open, 5);
  EXPECT_EQ(detector._last(t, 3).open, 3);
  EXPECT_THROW(detector._last(table({{1, 1, 1, 1}, {2, 2, 2, 2}}), 3), std::out_of_range);
  // Counting from the end starts at 1, so 0 would point one past the newest row and has to throw.
  EXPECT_THROW(detector._last(t, 0), std::out_of_range);

  auto opens = [](const CandleTable& w) {
    std::vector<double> o;
    for (const Candle& c : w) o.push_back(c.open);
    return o;
  };
  // The start is max(0, 4 - 3 + 1) = 2, so rows 2 to 4 come back. In the next check 1 - 5 + 1 is
  // -3, which is raised to 0, leaving two rows instead of five.
  EXPECT_EQ(opens(detector._get_window_data(t, 4, 3)), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(opens(detector._get_window_data(t, 1, 5)), (std::vector<double>{1, 2}));
  EXPECT_EQ(opens(detector._get_window_data(t, 2)), (std::vector<double>{3}));
}

TEST(PatternDetector, SafeOhlcExtractAndValidation) {
  struct Case {
    const char* what;
    Ohlc4 row;
    bool usable;
  };
  // The bounds are inclusive: a low equal to the smaller body price and a high equal to the larger
  // one are usable. A low of 101 fails against an open of 100, and a high of 103 fails against a
  // close of 104.
  const Case cases[] = {
      {"a usable candle", {100, 105, 99, 104}, true},
      {"low at the body, high at the body", {100, 104, 100, 104}, true},
      {"a missing open", {NaN, 105, 99, 104}, false},
      {"a missing high", {100, NaN, 99, 104}, false},
      {"a zero low", {100, 105, 0, 104}, false},
      {"a negative close", {100, 105, 99, -1}, false},
      {"low above the open", {100, 105, 101, 104}, false},
      {"high under the close", {100, 103, 99, 104}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CandleTable t = table({c.row});
    std::optional<Ohlc> p = detector._safe_ohlc_extract(t[0]);
    EXPECT_EQ(p.has_value(), c.usable);
    // EXPECT_EQ does not stop the test on failure, so this check keeps an empty optional from
    // being dereferenced.
    if (p) {
      EXPECT_EQ(*p, (Ohlc{c.row.open, c.row.high, c.row.low, c.row.close}));
    }
    EXPECT_EQ(detector._validate_candle_data(t), c.usable);
  }
  EXPECT_FALSE(detector._validate_candle_data(CandleTable{}));
  // Only the newest candle counts.
  EXPECT_TRUE(detector._validate_candle_data(table({{NaN, NaN, NaN, NaN}, {100, 105, 99, 104}})));
  EXPECT_FALSE(detector._validate_candle_data(table({{100, 105, 99, 104}, {NaN, 105, 99, 104}})));
}

TEST(PatternDetector, DetectBothAnswersUnderTwoNames) {
  // Both keys must exist even when nothing was requested, because at() throws on a missing key.
  auto both = detector.detect_both(CandleTable{}, CandleTable{}, {}, {});
  EXPECT_EQ(both.size(), 2u);
  EXPECT_TRUE(both.at("candlestick").empty());
  EXPECT_TRUE(both.at("chart").empty());
  // Asking for "all" on an empty chart table must give an empty list, and the candlestick answer
  // must not depend on it.
  both = detector.detect_both(hammer_and_doji(), CandleTable{}, {"Doji"}, {"all"});
  EXPECT_EQ(both.at("candlestick"), (std::vector<std::string>{"Doji"}));
  EXPECT_TRUE(both.at("chart").empty());
}
