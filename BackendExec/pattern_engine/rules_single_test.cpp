// Single-candle rules at their limits: inclusive against strict, NaN, too few rows.
#include <gtest/gtest.h>

#include "BackendExec/pattern_engine/detector.h"
#include "BackendExec/pattern_engine/testing/candles.h"

using namespace pattern_engine;
using namespace pattern_engine::testing;

namespace {

struct Case {
  const char* what;
  std::vector<Ohlc4> rows;
  const char* pattern;
  bool expected;
};

bool detected(const CandleTable& df, const std::string& pattern) {
  return detector.detect_candlestick(df, pattern) == std::vector<std::string>{pattern};
}

// Five candles then the newest: the first row's close is the hammer's trend reference.
std::vector<Ohlc4> with_reference(double ref_close, Ohlc4 newest) {
  Ohlc4 ref{ref_close, ref_close, ref_close, ref_close};
  return {ref, ref, ref, ref, ref, newest};
}

const Ohlc4 kFlat{100, 100, 100, 100};

}  // namespace

TEST(SingleCandleRules, Table) {
  const Case cases[] = {
      // Doji: body / floored range <= 0.1.
      {"doji body exactly 10% of range", {{100, 105, 95, 101}}, "Doji", true},
      {"doji body just over 10%", {{100, 105, 95, 101.01}}, "Doji", false},
      {"flat candle is a doji", {kFlat}, "Doji", true},
      {"doji with a missing high", {{100, NaN, 95, 100}}, "Doji", false},
      // Flat candle: no shooting star, no marubozu; hammer / hanging man by the trend alone.
      {"flat: no shooting star", {kFlat}, "Shooting_Star", false},
      {"flat: no white marubozu", {kFlat}, "White_Marubozu", false},
      {"flat: no black marubozu", {kFlat}, "Black_Marubozu", false},
      {"flat after a fall is a hammer", with_reference(101, kFlat), "Hammer", true},
      {"flat after a rise is a hanging man", with_reference(99, kFlat), "Hanging_Man", true},
      {"flat, level: no hammer", with_reference(100, kFlat), "Hammer", false},
      {"flat, level: no hanging man", with_reference(100, kFlat), "Hanging_Man", false},
      // Hammer: lower shadow >= 2 x body, upper shadow <= body, a strictly higher close before.
      {"hammer at both shadow limits", with_reference(101.5, {100, 102, 98, 101}), "Hammer", true},
      {"hammer lower shadow under 2 x body", with_reference(101.5, {100, 102, 98.25, 101}), "Hammer", false},
      {"hammer upper shadow over body", with_reference(101.5, {100, 102.25, 98, 101}), "Hammer", false},
      {"hammer reference close equal", with_reference(101, {100, 102, 98, 101}), "Hammer", false},
      {"hammer with 5 rows", {kFlat, kFlat, kFlat, kFlat, {100, 102, 98, 101}}, "Hammer", false},
      {"hanging man with 5 rows", {kFlat, kFlat, kFlat, kFlat, {100, 101.1, 96, 101}}, "Hanging_Man", false},
      {"hammer reference NaN", with_reference(NaN, {100, 102, 98, 101}), "Hammer", false},
      // Hanging man: the same candle after a rise, a hammer after a fall.
      {"hanging man after a rise", with_reference(90, {100, 101.1, 96, 101}), "Hanging_Man", true},
      {"no hammer after a rise", with_reference(90, {100, 101.1, 96, 101}), "Hammer", false},
      {"hammer after a fall", with_reference(110, {100, 101.1, 96, 101}), "Hammer", true},
      {"no hanging man after a fall", with_reference(110, {100, 101.1, 96, 101}), "Hanging_Man", false},
      {"hanging man body exactly 10% of range", with_reference(90, {100, 104.5, 64.5, 104}), "Hanging_Man", true},
      {"hanging man body under 10% of range", with_reference(90, {100, 104.5, 63.5, 104}), "Hanging_Man", false},
      {"hanging man upper shadow over 0.15 x body", with_reference(90, {100, 104.75, 64.5, 104}), "Hanging_Man", false},
      // Shooting star.
      {"shooting star", {{100, 104, 99.48, 99.5}}, "Shooting_Star", true},
      {"rising candle is no shooting star", {{99.5, 104, 99.48, 100}}, "Shooting_Star", false},
      {"unchanged candle is no shooting star", {{100, 104, 99.48, 100}}, "Shooting_Star", false},
      {"shooting star with a missing low", {{100, 104, NaN, 99.5}}, "Shooting_Star", false},
      // Marubozu: body over 90 % of the range (strict), shadows within 1 % of a price (inclusive).
      {"white body exactly 90%", {{100, 110, 100, 109}}, "White_Marubozu", false},
      {"white body over 90%", {{100, 109.5, 100, 109}}, "White_Marubozu", true},
      {"white lower shadow exactly 1% of open", {{100, 120, 99, 120}}, "White_Marubozu", true},
      {"white lower shadow over 1% of open", {{100, 120, 98.99, 120}}, "White_Marubozu", false},
      {"black marubozu", {{120, 120, 99, 100}}, "Black_Marubozu", true},
      {"black body exactly 90%", {{110, 110, 100, 101}}, "Black_Marubozu", false},
      {"black on a rising candle", {{100, 120, 99, 120}}, "Black_Marubozu", false},
      {"white with a missing close", {{100, 120, 99, NaN}}, "White_Marubozu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detected(table(c.rows), c.pattern), c.expected);
    // Rules of the newest candle alone ignore every older row.
    if (std::string(c.pattern) != "Hammer" && std::string(c.pattern) != "Hanging_Man" && c.rows.size() == 1) {
      EXPECT_EQ(detected(after({{5, 500, 1, 400}, {400, 401, 2, 3}}, c.rows), c.pattern), c.expected);
    }
  }
}

TEST(SingleCandleRules, EmptyTableFailsInLastButTheTrendRulesSayFalse) {
  const CandleTable empty;
  EXPECT_THROW(detector.doji(empty), std::out_of_range);
  EXPECT_THROW(detector.shooting_star(empty), std::out_of_range);
  EXPECT_THROW(detector.white_marubozu(empty), std::out_of_range);
  EXPECT_THROW(detector.black_marubozu(empty), std::out_of_range);
  EXPECT_THROW(detector.detect_candlestick(empty, "Doji"), std::out_of_range);
  EXPECT_FALSE(detector.hammer(empty));
  EXPECT_FALSE(detector.hanging_man(empty));
}

TEST(SingleCandleRules, ExplicitParametersReplaceTheDefaults) {
  EXPECT_TRUE(detector.doji(table({{100, 105, 95, 101.5}}), 0.15));
  // A look-back of 2 reads the third row from the end.
  CandleTable t = table({{90, 90, 90, 90}, {110, 110, 110, 110}, kFlat, {100, 102, 98, 101}});
  EXPECT_TRUE(detector.hammer(t, 2));
  EXPECT_FALSE(detector.hammer(t, 3));
}
