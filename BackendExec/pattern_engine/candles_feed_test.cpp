// The candle series read through the feed's own "1M_<token>" view over tick documents, so that
// what the feed writes and what the pattern engine reads agree.
#include <gtest/gtest.h>

#include "BackendExec/pattern_engine/candles.h"
#include "DataFeed/noren_ticks/storage.h"
#include "core/testing/testing.h"

using namespace pattern_engine;

namespace {

core::clock::TimePoint india(int h, int m, int s) { return core::clock::from_india(2026, 12, 28, h, m, s); }

// A tick as the feed stores it: the India wall time as a naive date, prices and volume as text.
core::Document tick(const std::string& token, int h, int m, int s, std::vector<core::Document::Field> fields) {
  core::Document d{{"tk", token}, {"timestamp", core::clock::naive_datetime(core::clock::to_india(india(h, m, s)))}};
  for (auto& [k, v] : fields) d.append(k, v);
  return d;
}

}  // namespace

TEST(CandleSeriesOverTheFeedsView, BarsFromTicks) {
  testing_support::DocstoreServer server(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  core::mongo::Client client(server.uri());
  core::mongo::Database live = client.database("live");
  const std::string token = "35001";
  live.create_collection(token, noren_ticks::tick_collection_options());
  for (const auto& [prefix, pipeline] : noren_ticks::timeframe_pipelines())
    live.create_view(prefix + token, token, pipeline);

  live.collection(token).insert_many({
      tick(token, 9, 15, 5, {{"lp", "100.05"}, {"v", "1000"}}), tick(token, 9, 15, 40, {{"lp", "99.5"}, {"v", "1100"}}),
      tick(token, 9, 16, 10, {{"lp", "101"}, {"v", "1300"}}),       // one tick: volume 0
      tick(token, 9, 17, 0, {{"bp1", "100.9"}, {"sp1", "101.1"}}),  // no price: a minute of nulls
      tick(token, 9, 18, 1, {{"lp", "102"}, {"v", "1400"}}), tick(token, 9, 18, 59, {{"lp", "103.5"}, {"v", "1450"}}),
      tick(token, 9, 19, 30, {{"lp", "102.5"}, {"v", "1500"}}),  // one tick
      tick(token, 9, 21, 5, {{"lp", "104"}, {"v", "1600"}}),     // the forming bar at 09:21:20
  });

  core::clock::ScopedTestClock clock(india(9, 21, 20));
  for (const core::Value& t : {core::Value(int32_t{35001}), core::Value(token)}) {
    ::testing::internal::CaptureStdout();
    CandleTable bars = get_token_dataframe(live, core::Value("3M"), t, 10);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].date.text(), "2026-12-28 09:15:00");
    EXPECT_EQ(bars[0].open, 100.05);
    EXPECT_EQ(bars[0].high, 101);
    EXPECT_EQ(bars[0].low, 99.5);
    EXPECT_EQ(bars[0].close, 101);
    EXPECT_EQ(bars[0].volume, 100);
    EXPECT_EQ(bars[1].date.text(), "2026-12-28 09:18:00");
    EXPECT_EQ(bars[1].open, 102);
    EXPECT_EQ(bars[1].high, 103.5);
    EXPECT_EQ(bars[1].low, 102);
    EXPECT_EQ(bars[1].close, 102.5);
    EXPECT_EQ(bars[1].volume, 50);
  }

  // 1-minute bars are the view's minutes with prices, the single-tick ones included.
  CandleTable minutes = get_token_dataframe(live, core::Value("1M"), core::Value(token), 10);
  std::vector<std::string> texts;
  for (const Candle& c : minutes) texts.push_back(c.date.text().substr(11, 5));
  EXPECT_EQ(texts, (std::vector<std::string>{"09:15", "09:16", "09:18", "09:19"}));
}
