// Executor passes over the charting views as the view builder defines them, on a docstore whose
// clock stands at 10:00 India time of a trading day: a signal in, trades out, a target exit.
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "BackendExec/graph_lists/refresh.h"
#include "BackendExec/graph_lists/views.h"
#include "BackendExec/signal_runner/signal_runner.h"
#include "bench/view_data/view_data.h"
#include "core/clock/clock.h"
#include "core/testing/testing.h"

namespace {

using core::Document;
using core::Value;

TEST(ViewsPass, ASignalEntersItsUsersAndATradeExitsAtItsTarget) {
  auto quiet = std::make_shared<spdlog::logger>("signal_runner", std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::set_default_logger(quiet);
  testing_support::DocstoreServer::Options o;
  o.extra_args = {"--sync=never", "--clock=fixed:2026-12-28T04:30:00Z", "--enable-test-commands"};
  testing_support::DocstoreServer server(o);
  testing_support::RedisServer redis;
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 10, 0), false);
  core::mongo::Client client(server.uri());
  core::mongo::Database db = client.database("trade");
  core::redis::Pool r("127.0.0.1", redis.port());
  r.set("NSE_Open", "1");
  signal_runner::prepare_store(db);
  bench_data::load_charting(db, 1, 100, 0);
  graph_lists::refresh_views(db, *quiet, graph_lists::build_pipelines());
  const auto rows = db.collection("ChartingTradesView").find();
  ASSERT_FALSE(rows.empty());

  signal_runner::run_pass(db, r);
  auto trades = db.collection("ChartingTradeReport").find(Document{{"Trade", "Open"}});
  // Every user of the signal is decided once; those whose settings allow a paper trade enter.
  auto claims = db.collection("processed_charting_signals");
  EXPECT_EQ(claims.count_documents(Document{{"status", "COMPLETED"}}), static_cast<int64_t>(rows.size()));
  const int64_t entered = claims.count_documents(Document{{"outcome", "entered"}});
  ASSERT_GE(entered, 1);
  ASSERT_EQ(static_cast<int64_t>(trades.size()), entered);
  EXPECT_EQ(db.collection("PaperTradeRecord").count_documents({}), entered);
  EXPECT_EQ(db.collection("ChartingPlatform").count_documents(Document{{"Trading", true}}), 0);
  EXPECT_TRUE(db.collection("ChartingTradesView").find().empty());

  // The price reaches the first trade's target.
  const Document& t = trades.front();
  ASSERT_TRUE(t.at("Target").is_number() && t.at("Target").number() > 0);
  const double at = t.at("TradeType") == Value("SELL") ? t.at("Target").number() - 1 : t.at("Target").number() + 1;
  db.collection("LivePrice")
      .update_one(Document{{"_id", Value(static_cast<int32_t>(std::stol(t.at("Token").as_string())))}},
                  Document{{"$set", Document{{"Price", at}}}});
  client.database("admin").run_command(Document{{"advanceClock", int32_t{1000}}});
  clock.advance(std::chrono::seconds(1));
  signal_runner::run_pass(db, r);
  auto closed = db.collection("ChartingTradeReport").find_one(Document{{"_id", t.at("_id")}});
  EXPECT_EQ(closed->at("Trade"), Value("Close"));
  EXPECT_EQ(closed->at("ExitPrice"), Value(at));
  EXPECT_EQ(db.collection("PaperTradeRecord").count_documents({}), entered + 1);
}

}  // namespace
