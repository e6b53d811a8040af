// Two-candle rules at their limits; only the last two rows decide.
#include <gtest/gtest.h>

#include "BackendExec/pattern_engine/detector.h"
#include "BackendExec/pattern_engine/testing/candles.h"

using namespace pattern_engine;
using namespace pattern_engine::testing;

namespace {

// Checks the eight two-candle rules with hand-picked prices that sit on a limit or just past it. A
// case pairs a first and a second candle with a pattern name and the expected answer, and a small
// helper turns the detector's list of names into yes or no. The table runs both with and without
// older rows in front. Further tests cover too few rows, a flat first candle, and a tolerance
// handed straight to the tweezer methods.
struct Case {
  const char* what;
  // Prices in the order open, high, low, close: {110, 111, 99, 100} is a falling candle with a
  // body of 10.
  Ohlc4 first, second;
  const char* pattern;
  bool expected;
};

// True when the result holds exactly this one name. An empty list, another name or an extra entry
// all count as not detected, so a false expectation does not tell them apart.
bool detected(const CandleTable& df, const std::string& pattern) {
  return detector.detect_candlestick(df, pattern) == std::vector<std::string>{pattern};
}

// Names for the tests that loop over the patterns. A rule left out here escapes the short-table
// and flat-candle checks even if it has rows in the table below.
const char* const kTwoCandle[] = {"Bullish_Engulfing", "Bearish_Engulfing", "Bullish_Harami", "Bearish_Harami",
                                  "Dark_Cloud_Cover",  "On_Neck",           "Tweezer_Top",    "Tweezer_Bottom"};

}  // namespace

TEST(TwoCandleRules, Table) {
  // Worked limits: on-neck may close up to 100 + 0.1 * 10 = 101. Tweezer top highs may differ by
  // 1000 * 0.002 = 2, so 1001.9 passes and 1002.5 fails; lows by 1000 * 0.0001 = 0.1. A low of 970
  // makes a body of 9 only 30 % of the range, and a first close of 998 leaves a wick of 2 on a
  // body of 8, 25 %.
  const Case cases[] = {
      // Engulfing: inclusive bounds, exact mirrors.
      {"bullish engulfing at both bounds", {110, 111, 99, 100}, {100, 111, 99, 110}, "Bullish_Engulfing", true},
      {"bullish engulfing opens above the first close",
       {110, 111, 99, 100},
       {100.5, 111, 99, 110},
       "Bullish_Engulfing",
       false},
      {"bullish engulfing closes under the first open",
       {110, 111, 99, 100},
       {100, 111, 99, 109.5},
       "Bullish_Engulfing",
       false},
      {"bearish engulfing at both bounds", {100, 111, 99, 110}, {110, 111, 99, 100}, "Bearish_Engulfing", true},
      {"bearish engulfing after a flat candle", {100, 111, 99, 100}, {110, 111, 99, 100}, "Bearish_Engulfing", false},
      {"bullish engulfing with a missing open", {110, 111, 99, 100}, {NaN, 111, 99, 110}, "Bullish_Engulfing", false},
      // Harami: the bullish rule within the first range (inclusive), the bearish within the body (strict).
      {"bullish harami from the first low to the first high",
       {110, 112, 98, 100},
       {98, 112, 98, 112},
       "Bullish_Harami",
       true},
      {"bullish harami outside the body, inside the shadows",
       {110, 112, 98, 100},
       {99, 111, 99, 111},
       "Bullish_Harami",
       true},
      {"bullish harami over the first high", {110, 112, 98, 100}, {99, 113, 99, 112.5}, "Bullish_Harami", false},
      {"bearish harami inside the body", {100, 111, 99, 110}, {109, 111, 99, 101}, "Bearish_Harami", true},
      {"bearish harami opening at the first close", {100, 111, 99, 110}, {110, 111, 99, 101}, "Bearish_Harami", false},
      {"bearish harami closing at the first open", {100, 111, 99, 110}, {109, 111, 99, 100}, "Bearish_Harami", false},
      // Dark cloud cover: open over the first high, close under the midpoint (104), both strict.
      {"dark cloud cover", {100, 110, 99, 108}, {111, 112, 102, 103}, "Dark_Cloud_Cover", true},
      {"dark cloud cover closing under the first open",
       {100, 110, 99, 108},
       {111, 112, 94, 95},
       "Dark_Cloud_Cover",
       true},
      {"dark cloud cover opening at the first high",
       {100, 110, 99, 108},
       {110, 112, 102, 103},
       "Dark_Cloud_Cover",
       false},
      {"dark cloud cover closing at the midpoint",
       {100, 110, 99, 108},
       {111, 112, 102, 104},
       "Dark_Cloud_Cover",
       false},
      {"dark cloud cover closing over the midpoint",
       {100, 110, 99, 108},
       {111, 112, 102, 104.5},
       "Dark_Cloud_Cover",
       false},
      // On-neck: second close from the first low to the low + 10 % of the range, inclusive.
      {"on-neck closing at the first low", {110, 110, 100, 105}, {99, 101, 98, 100}, "On_Neck", true},
      {"on-neck closing at the upper limit", {110, 110, 100, 105}, {99, 101, 98, 101}, "On_Neck", true},
      {"on-neck closing over the limit", {110, 110, 100, 105}, {99, 102, 98, 101.5}, "On_Neck", false},
      {"on-neck after a flat candle", {105, 110, 100, 105}, {99, 101, 98, 100}, "On_Neck", false},
      // Tweezer top: highs within 0.2 % of the first high, bodies >= 40 % of range, wicks limited.
      {"tweezer top", {990, 1000, 988, 999}, {1001, 1001.9, 994, 995}, "Tweezer_Top", true},
      {"tweezer top highs too far apart", {990, 1000, 988, 999}, {1001, 1002.5, 994, 995}, "Tweezer_Top", false},
      {"tweezer top first body under 40%", {990, 1000, 970, 999}, {1001, 1001.9, 994, 995}, "Tweezer_Top", false},
      {"tweezer top first wick over 20% of body",
       {990, 1000, 988, 998},
       {1001, 1001.9, 994, 995},
       "Tweezer_Top",
       false},
      {"tweezer top second wick over 30% of body",
       {990, 1000, 988, 999},
       {998, 1001.9, 991.5, 992},
       "Tweezer_Top",
       false},
      // Tweezer bottom: lows within 0.01 % of the first low.
      {"tweezer bottom", {1010, 1012, 1000, 1002}, {1003, 1011, 1000.05, 1010}, "Tweezer_Bottom", true},
      {"tweezer bottom lows too far apart",
       {1010, 1012, 1000, 1002},
       {1003, 1011, 1000.2, 1010},
       "Tweezer_Bottom",
       false},
      {"tweezer bottom with a flat second candle",
       {1010, 1012, 1000, 1002},
       {1003, 1011, 1000, 1003},
       "Tweezer_Bottom",
       false},
  };
  // Wild prices, so that a rule reading further back than the last two rows is likely to change
  // its answer.
  const std::vector<Ohlc4> older{{5, 500, 1, 400}, {400, 401, 2, 3}, {50, 60, 40, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detected(table({c.first, c.second}), c.pattern), c.expected);
    // A rule that indexed from the start of the table instead of its end would pass the line above
    // and judge the older candles here.
    EXPECT_EQ(detected(after(older, {c.first, c.second}), c.pattern), c.expected);
  }
}

TEST(TwoCandleRules, FewerThanTwoRowsIsFalseWithoutError) {
  for (const char* name : kTwoCandle) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(detected(CandleTable{}, name));
    EXPECT_FALSE(detected(table({{100, 111, 99, 110}}), name));
  }
}

TEST(TwoCandleRules, AFlatFirstCandleMatchesNothing) {
  const Ohlc4 flat{100, 110, 90, 100};
  // Chosen to come close to a match: 111 to 85 opens over the first high and closes under the
  // midpoint of 100, 95 to 105 spans the first close upwards, the third repeats the first high and
  // low, and 91.5 lies in the on-neck band from 90 to 92.
  const Ohlc4 seconds[] = {{111, 112, 80, 85}, {95, 120, 95, 105}, {100, 110, 90, 95}, {91, 110, 90, 91.5}};
  for (const char* name : kTwoCandle)
    for (const Ohlc4& s : seconds) {
      // The trace names the pattern but not the second candle.
      SCOPED_TRACE(name);
      EXPECT_FALSE(detected(table({flat, s}), name));
    }
}

TEST(TwoCandleRules, ExplicitToleranceReplacesTheDefault) {
  CandleTable apart = table({{990, 1000, 988, 999}, {1001, 1002.5, 994, 995}});
  EXPECT_FALSE(detector.tweezer_top(apart));
  // The tolerance is a fraction of the first high: 1000 * 0.003 = 3 covers the gap of 2.5 that the
  // default of 2 rejects.
  EXPECT_TRUE(detector.tweezer_top(apart, 0.003));
  CandleTable lows = table({{1010, 1012, 1000, 1002}, {1003, 1011, 1000.2, 1010}});
  EXPECT_FALSE(detector.tweezer_bottom(lows));
  // Here it is a fraction of the first low: 1000 * 0.0003 = 0.3 covers the gap of 0.2, twice the
  // default limit.
  EXPECT_TRUE(detector.tweezer_bottom(lows, 0.0003));
}
