// The candle series: bars computed by hand from 1-minute documents in docstore, read at chosen
// clocks; dirty rows, gaps, refused frames and tokens; resampling on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BackendExec/pattern_engine/candles.h"
#include "core/testing/testing.h"

using namespace pattern_engine;

namespace {

using core::Value;

// The month is fixed at December 2026 and `day` comes last, so most calls give just a clock time
// on the 28th and a test needing an earlier day passes it explicitly.
core::clock::TimePoint india(int h, int m, int s = 0, int day = 28) {
  return core::clock::from_india(2026, 12, day, h, m, s);
}

// Gives a document's _id in the form Minute::parse accepts, without seconds: (9, 5) becomes
// "2026-12-28 09:05". The zero padding also keeps text order equal to time order.
std::string minute_text(int h, int m, int day = 28) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-12-%02d %02d:%02d", day, h, m);
  return buf;
}

struct Bar {
  std::string date;  // "HH:MM" of 2026-12-28, or a full text
  double open, high, low, close, volume;
};

// Compares doubles exactly, which works because the expected prices are whole numbers or halves
// and so have exact binary forms. An expected NaN could never match. The size check is an ASSERT,
// so a wrong count leaves this helper before `got` is indexed out of range; the calling test
// carries on.
void expect_bars(const CandleTable& got, const std::vector<Bar>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("bar " + std::to_string(i));
    std::string date = want[i].date.size() == 5 ? "2026-12-28 " + want[i].date + ":00" : want[i].date;
    EXPECT_EQ(got[i].date.text(), date);
    EXPECT_EQ(got[i].open, want[i].open);
    EXPECT_EQ(got[i].high, want[i].high);
    EXPECT_EQ(got[i].low, want[i].low);
    EXPECT_EQ(got[i].close, want[i].close);
    EXPECT_EQ(got[i].volume, want[i].volume);
  }
}

// One docstore server and one client serve the whole suite, and nothing is cleared between tests.
// Each test therefore writes under tokens of its own (101, 102 and so on); reusing one would mix
// its minutes into another test's bars.
class CandleSeries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing_support::DocstoreServer(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
    client_ = new core::mongo::Client(server_->uri());
  }
  static void TearDownTestSuite() {
    // The client goes first, while the server it is connected to still exists.
    delete client_;
    delete server_;
  }
  core::mongo::Database live() const { return client_->database("live"); }

  // One document a minute from..to (inclusive) on `day`, valued by its minute k after 09:00:
  // open 1000+k, high 1000+k+1, low 1000+k-1, close 1000+k+0.5, volume 1.
  void seed(const std::string& token, int from_h, int from_m, int to_h, int to_m, int day = 28) {
    std::vector<core::Document> docs;
    for (int t = from_h * 60 + from_m; t <= to_h * 60 + to_m; ++t) {
      // 540 is 09:00 as a minute of the day, so 09:40 (580) gives k = 40 and a candle of open
      // 1040, high 1041, low 1039, close 1040.5. High and low enclose open and close, so the
      // cleaning rules keep each seeded row.
      double k = t - 540;
      docs.push_back(core::Document{{"_id", minute_text(t / 60, t % 60, day)},
                                    {"open", 1000 + k},
                                    {"close", 1000 + k + 0.5},
                                    {"high", 1000 + k + 1},
                                    {"low", 1000 + k - 1},
                                    {"volume", 1.0}});
    }
    // Writes an ordinary collection under the view's name, so the reader can be tested without
    // ticks or the feed's pipeline. A second call for the same token adds to it and must use other
    // minutes, since _id is unique.
    live().collection("1M_" + token).insert_many(docs);
  }

  // The read, with what it printed.
  CandleTable read(const Value& timeframe, const Value& token, int64_t limit, core::clock::TimePoint now,
                   bool exclude_current = true) {
    // The clock stays fixed until this function returns, so which bar counts as forming depends on
    // `now` and not on when the test runs.
    core::clock::ScopedTestClock clock(now);
    ::testing::internal::CaptureStdout();
    CandleTable t = get_token_dataframe(live(), timeframe, token, limit, exclude_current);
    printed = ::testing::internal::GetCapturedStdout();
    return t;
  }

  // Holds the output of the latest read alone; check it before calling read again.
  std::string printed;
  static testing_support::DocstoreServer* server_;
  static core::mongo::Client* client_;
};

testing_support::DocstoreServer* CandleSeries::server_ = nullptr;
core::mongo::Client* CandleSeries::client_ = nullptr;

}  // namespace

// Expected bars follow from the seed: 09:50 to 09:54 are k = 50..54, so the bar opens at 1050,
// peaks at 1054 + 1, bottoms at 1050 - 1, closes at 1054.5 and sums five volumes of 1.
TEST_F(CandleSeries, FiveMinuteBarsBeforeTheFormingOne) {
  seed("101", 9, 40, 10, 7);
  // 20 newest minutes read (09:48-10:07); the bar 10:05 is forming; 09:45 falls off the limit.
  expect_bars(read("5M", int32_t{101}, 3, india(10, 7, 30)), {{"09:50", 1050, 1055, 1049, 1054.5, 5},
                                                              {"09:55", 1055, 1060, 1054, 1059.5, 5},
                                                              {"10:00", 1060, 1065, 1059, 1064.5, 5}});
  EXPECT_EQ(printed, "");
  // The forming bar from the minutes so far.
  expect_bars(read("5M", "101", 3, india(10, 7, 30), false), {{"09:55", 1055, 1060, 1054, 1059.5, 5},
                                                              {"10:00", 1060, 1065, 1059, 1064.5, 5},
                                                              {"10:05", 1065, 1068, 1064, 1067.5, 3}});
  // The time frame is upper-cased once: "5m" is "5M".
  expect_bars(read("5m", int64_t{101}, 3, india(10, 7, 30)), {{"09:50", 1050, 1055, 1049, 1054.5, 5},
                                                              {"09:55", 1055, 1060, 1054, 1059.5, 5},
                                                              {"10:00", 1060, 1065, 1059, 1064.5, 5}});
  // More bars asked than there are: all of them.
  EXPECT_EQ(read("5M", "101", 100, india(10, 7, 30)).size(), 5u);  // 09:40 ... 10:00
  // A limit of 0 is a valid request for nothing: empty, and with no error line.
  EXPECT_TRUE(read("5M", "101", 0, india(10, 7, 30)).empty());
  EXPECT_EQ(printed, "");
  // Limits that cannot be turned into a candle count take the error path: a negative one, and the
  // largest int64_t, where limit + 1 would already overflow.
  for (int64_t limit : {int64_t{-1}, std::numeric_limits<int64_t>::max()}) {
    EXPECT_TRUE(read("5M", "101", limit, india(10, 7, 30)).empty());
    EXPECT_EQ(printed.rfind("Error fetching candlestick data: ", 0), 0u) << printed;
  }
}

TEST_F(CandleSeries, HourAndLongerBarsAlignToMidnight) {
  // 09:15 is minute 555, and floor(555 / 60) x 60 = 540, hence the 09:00 label on a bar that holds
  // just the 45 minutes from 09:15.
  seed("102", 9, 15, 11, 20);
  // "1H" at 11:20: the first bar of the day is labelled 09:00; the 11:00 bar is forming.
  expect_bars(read("1H", "102", 10, india(11, 20, 5)),
              {{"09:00", 1015, 1060, 1014, 1059.5, 45}, {"10:00", 1060, 1120, 1059, 1119.5, 60}});

  // With 120-minute bars floor(555 / 120) x 120 = 480, so the first label is 08:00, before the
  // first candle. 13:10 is minute 790, which falls in the bar starting at 720, 12:00.
  seed("103", 9, 15, 13, 10);
  // "2H" at 13:10: even hours; the 12:00 bar is forming.
  expect_bars(read("2H", "103", 10, india(13, 10)),
              {{"08:00", 1015, 1060, 1014, 1059.5, 45}, {"10:00", 1060, 1180, 1059, 1179.5, 120}});

  // The limit counts finished bars: 09:45 is forming at 09:50:30, and the two before it are still
  // returned in full.
  seed("104", 9, 15, 9, 50);
  expect_bars(read("15M", "104", 2, india(9, 50, 30)),
              {{"09:15", 1015, 1030, 1014, 1029.5, 15}, {"09:30", 1030, 1045, 1029, 1044.5, 15}});
}

// 45 minutes does not divide an hour, so a cut worked out from the minute within the hour would go
// wrong: at 10:10 it would give 10:00 and let 09:45 to 09:59 pass as a finished bar. Counting from
// midnight gives floor(610 / 45) x 45 = 585, which is 09:45.
TEST_F(CandleSeries, FortyFiveMinuteCutFollowsTheBarsAlignment) {
  seed("105", 9, 15, 10, 10);
  // Bars start at 09:00, 09:45, 10:30: at 10:10 the 09:45 bar is still forming and stays out.
  expect_bars(read("45M", "105", 5, india(10, 10)), {{"09:00", 1015, 1045, 1014, 1044.5, 30}});
  expect_bars(read("45M", "105", 5, india(10, 10), false),
              {{"09:00", 1015, 1045, 1014, 1044.5, 30}, {"09:45", 1045, 1071, 1044, 1070.5, 26}});
}

TEST_F(CandleSeries, EarlierDaysComeAlongWhenTodayHasFewer) {
  // The limit of 3 reads up to (3 + 1) x 60 = 240 minutes, enough to take in all 126 seeded over
  // both days. Today's six minutes belong to the forming 09:00 bar, so the result comes from the
  // 24th alone, and the empty days between produce no bars.
  seed("106", 13, 30, 15, 29, 24);
  seed("106", 9, 15, 9, 20);
  expect_bars(read("1H", "106", 3, india(9, 20, 30)), {{"2026-12-24 13:00:00", 1270, 1300, 1269, 1299.5, 30},
                                                       {"2026-12-24 14:00:00", 1300, 1360, 1299, 1359.5, 60},
                                                       {"2026-12-24 15:00:00", 1360, 1390, 1359, 1389.5, 30}});
}

TEST_F(CandleSeries, DirtyRowsAndGapsAreLeftOut) {
  // std::nullopt leaves the volume field out of the document, whereas a Value(nullptr) would store
  // an explicit null; both cases appear in this test.
  auto put = [&](int m, Value open, Value high, Value low, Value close, std::optional<Value> volume) {
    core::Document d{{"_id", minute_text(9, m)}, {"open", open}, {"high", high}, {"low", low}, {"close", close}};
    if (volume) d.append("volume", *volume);
    live().collection("1M_107").insert_one(d);
  };
  put(15, 100.0, 102.0, 99.0, 101.0, Value(10.0));
  put(16, "101.5", 103.0, 100.0, 102.0, Value("20"));  // numeric text
  put(17, 102.0, nullptr, 101.0, 102.5, Value(5.0));   // no high
  put(18, 103.0, 104.0, 102.0, 103.5, Value(7.0));
  put(19, 103.0, 103.2, 102.0, 103.5, Value(2.0));           // high under the body
  put(20, 104.0, 105.0, 0.0, 104.5, Value(3.0));             // a zero price
  put(21, 105.0, 106.0, 104.0, 105.5, Value(0.0));           // a single-tick minute: kept
  put(22, int32_t{106}, 107.0, 105.0, 106.5, std::nullopt);  // no volume: counts 0
  put(23, "abc", 108.0, 106.0, 107.0, Value(4.0));           // not a number
  put(24, 107.0, 108.0, 106.0, 107.5, Value(-2.0));          // a negative volume
  put(26, 108.0, 109.5, 107.5, 109.0, Value(6.0));           // after a gap at 09:25
  put(27, 109.0, 110.0, 108.0, 109.5, Value(1.0));           // forming at 09:27:10
  // A dropped minute takes nothing else with it: 09:15 is built from minutes 15 and 16 (volume 10
  // + 20), 09:18 from minute 18 alone. The last bar keeps its aligned label 09:24 although its one
  // usable row is 09:26.
  expect_bars(read("3M", "107", 10, india(9, 27, 10)), {{"09:15", 100, 103, 99, 102, 30},
                                                        {"09:18", 103, 104, 102, 103.5, 7},
                                                        {"09:21", 105, 107, 104, 106.5, 0},
                                                        {"09:24", 108, 109.5, 107.5, 109, 6}});
  EXPECT_EQ(printed, "");

  // An index: no volume at all, still candles.
  for (int m = 15; m <= 19; ++m)
    live()
        .collection("1M_26000")
        .insert_one(core::Document{{"_id", minute_text(9, m)},
                                   {"open", 20000.0 + m},
                                   {"high", 20001.0 + m},
                                   {"low", 19999.0 + m},
                                   {"close", 20000.5 + m},
                                   {"volume", nullptr}});
  expect_bars(read("5M", "26000", 10, india(9, 20)), {{"09:15", 20015, 20020, 20014, 20019.5, 0}});

  // Nothing usable: an empty table, and no message.
  live().collection("1M_108").insert_one(core::Document{{"_id", minute_text(9, 30)}, {"open", nullptr}});
  EXPECT_TRUE(read("1M", "108", 10, india(9, 40)).empty());
  EXPECT_EQ(printed, "");
}

TEST_F(CandleSeries, AMissingViewIsEmptyWithoutAMessage) {
  EXPECT_TRUE(read("5M", "999", 10, india(10, 0)).empty());
  EXPECT_EQ(printed, "");
}

TEST_F(CandleSeries, RefusedTimeFramesTakeTheErrorPath) {
  // Real candles are stored under this token, so the empty results below come from the refused
  // frame and not from missing data. "60M" is refused although "1H" is as long, because frames are
  // looked up as keys, not calculated.
  seed("109", 9, 15, 9, 40);
  const Value frames[] = {Value("D"),  Value("2M"), Value("60M"), Value("6H"),    Value("99999H"),  Value("0M"),
                          Value("xM"), Value("M"),  Value(""),    Value(nullptr), Value(int32_t{5})};
  for (const Value& tf : frames) {
    SCOPED_TRACE(tf.is_string() ? tf.as_string() : "not text");
    EXPECT_TRUE(read(tf, "109", 10, india(9, 41)).empty());
    EXPECT_EQ(printed.rfind("Error fetching candlestick data: ", 0), 0u) << printed;
  }
  // The same view with an accepted frame.
  EXPECT_EQ(read("5M", "109", 10, india(9, 41)).size(), 5u);  // 09:15 ... 09:35
}

TEST_F(CandleSeries, TheTokenMustBeAWholeNumberBeforeItNamesAView) {
  seed("110", 9, 15, 9, 24);
  // The four kinds must all produce the same digits, "110", and so read the same view; 110.0 must
  // not become "110.0".
  for (const Value& token : {Value(int32_t{110}), Value(int64_t{110}), Value("110"), Value(110.0)}) {
    EXPECT_EQ(read("5M", token, 10, india(9, 25)).size(), 2u);
    EXPECT_EQ(printed, "");
  }
  // A collection exists under the very name that the first bad token would build. The error line
  // checked below shows that the token was refused, which an empty table alone would not prove.
  live().collection("1M_110; x").insert_one(core::Document{{"_id", minute_text(9, 15)}, {"open", 1.0}});
  const Value bad[] = {Value("110; x"), Value("-5"),    Value("abc"),       Value("0"),   Value(""),
                       Value(1.5),      Value(nullptr), Value(int32_t{-3}), Value(" 110")};
  for (const Value& token : bad) {
    SCOPED_TRACE(token.is_string() ? token.as_string() : "not text");
    EXPECT_TRUE(read("5M", token, 10, india(9, 25)).empty());
    EXPECT_EQ(printed.rfind("Error fetching candlestick data: ", 0), 0u) << printed;
  }
}

TEST_F(CandleSeries, AnIdThatIsNotAMinuteFailsTheRead) {
  seed("111", 9, 15, 9, 24);
  // This document has no usable prices either, yet it is not skipped like other bad rows: the
  // unreadable _id fails the whole read, and the ten good minutes are given up with it.
  live().collection("1M_111").insert_one(core::Document{{"_id", "yesterday"}, {"open", 1.0}});
  EXPECT_TRUE(read("5M", "111", 10, india(9, 25)).empty());
  EXPECT_EQ(printed.rfind("Error fetching candlestick data: ", 0), 0u) << printed;
}

// ---- Without a store ----

TEST(ResampleDataframe, BarsFromRowsInAnyOrder) {
  auto row = [](int h, int m, double o, double hi, double lo, double c, double v) {
    return Candle{Minute::from_india(core::clock::to_india(india(h, m))), o, hi, lo, c, v};
  };
  const double nan = std::nan("");
  // The rows are out of order on purpose: the 09:30 bar must open with 09:30's 10 and close with
  // 09:59's 20.5, though 09:31 is listed first. Its NaN volume is passed over, giving 2 + 4 = 6.
  CandleTable rows{row(9, 31, 11, 13, 10, 12, 2), row(9, 15, 5, 6, 4, 5.5, 1), row(9, 30, 10, 11, 9, 10.5, nan),
                   row(9, 59, 20, 21, 19, 20.5, 4)};
  // The first NSE bar of 30 minutes is labelled 09:00 and holds 09:15 alone.
  expect_bars(resample_dataframe(rows, "30m"), {{"09:00", 5, 6, 4, 5.5, 1}, {"09:30", 10, 21, 9, 20.5, 6}});
  // A frame tf_map does not know gives 1-minute bars.
  EXPECT_EQ(resample_dataframe(rows, "7M").size(), 4u);
  EXPECT_TRUE(resample_dataframe(CandleTable{}, "5M").empty());
  // A missing value plays no part in its column.
  CandleTable gaps{row(9, 30, nan, 11, 9, 10.5, 1), row(9, 31, 11, nan, 10, nan, 1)};
  // Open comes from 09:31 because 09:30 has none, and close from 09:30 because 09:31 has none, so
  // one bar's values may stem from different rows.
  expect_bars(resample_dataframe(gaps, "5M"), {{"09:30", 11, 11, 9, 10.5, 2}});
}

TEST(CandleSeriesParts, TimeFrameNamesTokensAndNumbers) {
  EXPECT_EQ(get_timeframe_name("4H"), "1M");
  EXPECT_EQ(get_timeframe_name(Value("anything")), "1M");
  EXPECT_THROW(get_timeframe_name(Value(nullptr)), std::invalid_argument);
  EXPECT_EQ(bar_minutes("4h"), 240);
  EXPECT_EQ(bar_minutes("D"), std::nullopt);

  // Text tokens keep their leading zeros, because the text goes into the view's name as it stands.
  EXPECT_EQ(token_text(Value("0026000")), "0026000");
  EXPECT_EQ(token_text(Value(26000.0)), "26000");
  // Exponent text is refused as a token, although to_number reads "1e2" as 100.
  EXPECT_THROW(token_text(Value("1e3")), SeriesError);

  const std::pair<Value, double> numbers[] = {
      {Value(int32_t{3}), 3},
      {Value(2.5), 2.5},
      {Value("  7.25 "), 7.25},
      {Value("1e2"), 100},
  };
  for (const auto& [v, n] : numbers) EXPECT_EQ(to_number(&v), n);
  // None of these may pass as a price: "inf" and "nan" are not finite, hexadecimal text is not
  // decimal, and true does not count as 1.
  for (const Value& v :
       {Value("abc"), Value("inf"), Value("nan"), Value("0x10"), Value(""), Value(nullptr), Value(true)})
    EXPECT_TRUE(std::isnan(to_number(&v)));
  EXPECT_TRUE(std::isnan(to_number(nullptr)));
}
