// Three- and five-candle rules at their limits; only the last three (five) rows decide.
#include <gtest/gtest.h>

#include "BackendExec/pattern_engine/detector.h"
#include "BackendExec/pattern_engine/testing/candles.h"

using namespace pattern_engine;
using namespace pattern_engine::testing;

namespace {

// One row of the table below. The rules count back from the newest candle, so the order of the
// rows decides which candle plays the first, the second and the last part.
struct Case {
  // Names the case in a failure message through SCOPED_TRACE, since the loop checks all cases at
  // the same two lines.
  const char* what;
  std::vector<Ohlc4> rows;  // oldest first
  // The name detect_candlestick is asked for, which need not be spelled as the rule's method:
  // "Rising_Three_Methods" is asked for here, while the method is raising_three_methods.
  const char* pattern;
  bool expected;
};

// Compares the whole returned list with a list of the one name. An empty list, another name or a
// second entry beside the right one all count as not detected.
bool detected(const CandleTable& df, const std::string& pattern) {
  return detector.detect_candlestick(df, pattern) == std::vector<std::string>{pattern};
}

// Three white soldiers that pass every test.
const Ohlc4 kS1{100, 106, 99, 105}, kS2{103, 111, 102, 110}, kS3{108, 116, 107, 115};
// Three outside / inside down: a bullish first, a second covering it exactly, a lower third.
const Ohlc4 kUp{100, 111, 99, 110}, kCover{110, 111, 99, 100}, kLower{99, 100, 95, 96};
// Falling three methods at its inclusive limits: first body 7 of range 10, middles reaching the
// first high and low, fifth body 7 of range 10; and middle bodies of exactly 0.4 x a first body 10.
const Ohlc4 kF1{110, 111, 101, 103}, kFm{104, 111, 101, 106}, kF5{109, 110, 100, 102};
// The cap on a middle body is 0.4 x 10 = 4 here, and kGm has 110 - 106 = 4, which meets it
// exactly; under kF1 the cap is 2.8 and kFm has only 2. The other tests still hold: the first body
// 10 is over 0.7 x 12 = 8.4, kGm reaches but does not pass 116 and 104, and kF5 closes at 102,
// under 105.
const Ohlc4 kG1{115, 116, 104, 105}, kGm{106, 116, 104, 110};

}  // namespace

// The cases at an exact limit depend on double arithmetic: 0.3, 0.4, 0.6 and 0.7 times 10 round to
// 3, 4, 6 and 7, so equality holds. With other bodies or ranges the product can land just beside
// the limit and turn the result.
TEST(MultiCandleRules, Table) {
  // A rejecting case should fail on the one test it names. In the upper shadow case {108, 118.5,
  // 107, 115} the shadow 3.5 is over 0.3 x 7 = 2.1, while the body 7 still clears 0.6 x 11.5 =
  // 6.9, so the body test does not reject it as well. Keep the other tests satisfied when changing
  // a candle.
  const Case cases[] = {
      // Stars: third close strictly past the first candle's midpoint (105); the second is not read.
      {"morning star", {{110, 111, 99, 100}, {90, 130, 80, 125}, {100, 107, 99, 106}}, "Morning_Star", true},
      {"morning star with a small second",
       {{110, 111, 99, 100}, {99, 99.5, 98, 99.2}, {100, 107, 99, 106}},
       "Morning_Star",
       true},
      {"morning star closing at the midpoint",
       {{110, 111, 99, 100}, {90, 130, 80, 125}, {100, 107, 99, 105}},
       "Morning_Star",
       false},
      {"evening star", {{100, 111, 99, 110}, {120, 121, 60, 70}, {106, 107, 103, 104}}, "Evening_Star", true},
      {"evening star closing at the midpoint",
       {{100, 111, 99, 110}, {120, 121, 60, 70}, {106, 107, 103, 105}},
       "Evening_Star",
       false},
      {"morning star with a missing third close",
       {{110, 111, 99, 100}, {90, 130, 80, 125}, {100, 107, 99, NaN}},
       "Morning_Star",
       false},
      // Three black crows: colours only.
      {"crows with rising opens",
       {{100, 101, 98, 99}, {105, 106, 103, 104}, {110, 111, 108, 109}},
       "Three_Black_Crows",
       true},
      {"crows with one flat candle",
       {{100, 101, 98, 99}, {105, 106, 103, 105}, {110, 111, 108, 109}},
       "Three_Black_Crows",
       false},
      // Outside / inside down.
      {"outside down, second covering exactly", {kUp, kCover, kLower}, "Three_Outside_Down", true},
      {"inside down, second inside exactly", {kUp, kCover, kLower}, "Three_Inside_Down", true},
      {"outside down, second opening under the first close",
       {kUp, {109, 111, 99, 100}, kLower},
       "Three_Outside_Down",
       false},
      {"inside down, the same candles", {kUp, {109, 111, 99, 100}, kLower}, "Three_Inside_Down", true},
      {"outside down, second opening over the first close",
       {kUp, {111, 112, 99, 100}, kLower},
       "Three_Outside_Down",
       true},
      {"inside down, second opening over the first close",
       {kUp, {111, 112, 99, 100}, kLower},
       "Three_Inside_Down",
       false},
      {"outside down, third closing at the second close",
       {kUp, kCover, {101, 102, 99, 100}},
       "Three_Outside_Down",
       false},
      {"inside down, third closing at the second close",
       {kUp, kCover, {101, 102, 99, 100}},
       "Three_Inside_Down",
       false},
      // Three white soldiers.
      {"soldiers", {kS1, kS2, kS3}, "Three_White_Soldiers", true},
      {"soldiers, second opening under the midpoint", {kS1, {102, 111, 101, 110}, kS3}, "Three_White_Soldiers", false},
      {"soldiers, second opening at the midpoint", {kS1, {102.5, 111, 102, 110}, kS3}, "Three_White_Soldiers", true},
      {"soldiers, equal closes", {kS1, {103, 106, 102, 105}, kS3}, "Three_White_Soldiers", false},
      {"soldiers, a flat candle", {kS1, kS2, {115, 116, 107, 115}}, "Three_White_Soldiers", false},
      {"soldiers, upper shadow over 0.3 x body", {kS1, kS2, {108, 118.5, 107, 115}}, "Three_White_Soldiers", false},
      {"soldiers, upper shadow exactly 0.3 x body", {kS1, kS2, {107, 120, 106, 117}}, "Three_White_Soldiers", true},
      {"soldiers, body exactly 0.6 x range", {kS1, kS2, {109, 115, 105, 115}}, "Three_White_Soldiers", true},
      {"soldiers, body under 0.6 x range", {kS1, kS2, {109, 115, 104.5, 115}}, "Three_White_Soldiers", false},
      {"soldiers, a missing high does not reject", {kS1, kS2, {108, NaN, 107, 115}}, "Three_White_Soldiers", true},
      {"soldiers, a missing open fails", {kS1, kS2, {NaN, 116, 107, 115}}, "Three_White_Soldiers", false},
      // Rising three methods: colours only; a flat middle passes.
      {"rising three",
       {{100, 110, 99, 109}, {108, 109, 100, 101}, {101, 102, 99, 101}, {101, 102, 98, 99}, {99, 120, 98, 119}},
       "Rising_Three_Methods",
       true},
      {"rising three, a bullish middle",
       {{100, 110, 99, 109}, {108, 109, 100, 101}, {101, 103, 99, 102}, {101, 102, 98, 99}, {99, 120, 98, 119}},
       "Rising_Three_Methods",
       false},
      {"rising three, a flat fifth",
       {{100, 110, 99, 109}, {108, 109, 100, 101}, {101, 102, 99, 101}, {101, 102, 98, 99}, {99, 120, 98, 99}},
       "Rising_Three_Methods",
       false},
      {"rising three, a missing middle close",
       {{100, 110, 99, 109}, {108, 109, 100, NaN}, {101, 102, 99, 101}, {101, 102, 98, 99}, {99, 120, 98, 119}},
       "Rising_Three_Methods",
       true},
      // Falling three methods.
      {"falling three at every inclusive limit", {kF1, kFm, kFm, kFm, kF5}, "Falling_Three_Methods", true},
      {"falling three, a flat middle", {kF1, kFm, {105, 106, 102, 105}, kFm, kF5}, "Falling_Three_Methods", false},
      {"falling three, fifth close at the first close",
       {kF1, kFm, kFm, kFm, {110, 111, 101, 103}},
       "Falling_Three_Methods",
       false},
      {"falling three, a middle over the first high",
       {kF1, kFm, {104, 111.5, 101, 106}, kFm, kF5},
       "Falling_Three_Methods",
       false},
      {"falling three, a middle body over 0.4 x first body",
       {kF1, kFm, {104, 111, 101, 107}, kFm, kF5},
       "Falling_Three_Methods",
       false},
      {"falling three, first body under 0.7 x range",
       {{110, 111, 100.5, 103}, kFm, kFm, kFm, kF5},
       "Falling_Three_Methods",
       false},
      {"falling three, middle bodies exactly 0.4 x first body",
       {kG1, kGm, kGm, kGm, kF5},
       "Falling_Three_Methods",
       true},
      {"falling three, a missing middle high reaches only rejections",
       {kF1, {104, NaN, 101, 106}, kFm, kFm, kF5},
       "Falling_Three_Methods",
       true},
  };
  // Prices far from those of the cases, in both colours, so that a rule reading one row too far
  // back would compare against wildly different values.
  const std::vector<Ohlc4> older{{5, 500, 1, 400}, {400, 401, 2, 3}, {50, 60, 40, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table holds exactly the rows the rule needs, so this also checks that the size guard
    // lets three or five rows through. EXPECT, not ASSERT, lets the later cases run after a
    // failure.
    EXPECT_EQ(detected(table(c.rows), c.pattern), c.expected);
    // The same answer is due with history in front: a three-candle case now has six rows, and the
    // rule must still count from the end, not from the start.
    EXPECT_EQ(detected(after(older, c.rows), c.pattern), c.expected);
  }
}

// The size guard has to come before the first _last call, which throws std::out_of_range on an
// empty table; a throw here would fail the test.
TEST(MultiCandleRules, TooFewRowsIsFalseWithoutError) {
  // The passing falling three methods without its fifth candle, one row short of the guard's five.
  const std::vector<Ohlc4> four{kF1, kFm, kFm, kFm};
  for (const char* name : {"Morning_Star", "Evening_Star", "Three_Black_Crows", "Three_White_Soldiers",
                           "Three_Inside_Down", "Three_Outside_Down"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(detected(CandleTable{}, name));
    // Two rows are the longest table that the guard of the three-candle rules, size() < 3, turns
    // away.
    EXPECT_FALSE(detected(table({kS2, kS3}), name));
  }
  // The five-candle rules stand apart because their guard is size() < 5, so four rows are still
  // too few.
  for (const char* name : {"Rising_Three_Methods", "Falling_Three_Methods"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(detected(table(four), name));
  }
}
