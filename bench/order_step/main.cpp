// What the shared order step adds to an order: one order through the router, adapter and broker
// stand-in alone, and the same order through the step (its intent written before the order
// leaves, its one-insert booking, the intent's end); the pass-start settle of a worker with
// nothing open and with open intents; and the two store writes of the order record written before
// the request leaves (an insert, and an update by _id after the answer), which the step's figure holds. Starts its own
// stand-in, docstore and redis-server on loopback ports; the system's per-order console lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/script_models/order_step.h"
#include "BackendExec/script_models/testing/broker_world.h"
#include "core/testing/testing.h"

using core::Document;
using core::Value;
using Clock = std::chrono::steady_clock;
using script_test::BrokerWorld;

namespace {

struct Stats {
  double median_us, p99_us;
};
Stats stats(const std::vector<double>& v) {
  return {testing_support::percentile(v, 0.5), testing_support::percentile(v, 0.99)};
}
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

script_models::BrokerOrder order(const std::string& token) {
  return {"BAJAJ", "U1",       Value(token),          "NFO",    "26000", 100.0, int32_t{1}, "Buy",      "SYM",
          "CNC",   "bench",    "2026.12.28 10:00:00", "Single", "",      "k",   int32_t{1}, "Intraday", "Entry",
          "rep",   "127.0.0.2"};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"order step overhead"};
  int orders = 1000;
  int open_intents = 50;
  app.add_option("--orders", orders, "orders per figure");
  app.add_option("--open", open_intents, "unsettled intents for the settle figure");
  CLI11_PARSE(app, argc, argv);

  FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
  dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);

  auto& world = BrokerWorld::get();
  world.broker().add_instrument(1, "26000", "SYM-FULL");
  core::mongo::Client client(world.store().uri());
  auto db = client.database(BrokerWorld::kDb);
  db.drop();
  core::redis::Pool r("127.0.0.1", world.redis().port());
  BrokerWorld::session(r, "bench", "bench-token");
  auto rows = db.collection("BenchRows");
  order_router::RoutePlace("BAJAJ", "U1", "warm", "NFO", "26000", 100.0, int32_t{1}, "Buy", "SYM", "CNC", "bench",
                           "2026.12.28 10:00:00", "Single", "", "k", int32_t{1}, "Intraday", "Entry", "rep",
                           "127.0.0.2");

  // Small order books keep the status look-ups of both figures alike.
  auto token = [](const char* what, int i) { return std::string(what) + "-" + std::to_string(i / 50); };
  std::vector<double> routed, stepped;
  for (int i = 0; i < orders; ++i) {
    auto o = order(token("routed", i));
    auto s = Clock::now();
    order_router::RoutePlace(o.BName, o.User_Id, o.SessId, o.Exchange, o.Token, o.CPrice, o.Quantity, o.BKType, o.Sym,
                             o.pCode, o.Username, o.current_t, o.ScalpType, o.Targettype, o.Secret_key, o.GroupN,
                             o.producttype, o.Execution, o.Reportid, o.IPaddress);
    routed.push_back(us_since(s));
  }
  script_models::OrderStep step(db, r, "bench/worker");
  for (int i = 0; i < orders; ++i) {
    script_models::Booking b;
    b.insert(rows, Document{{"Trade", "Open"}, {"Quantity", int32_t{1}}, {"EPrice", 100.0}});
    script_models::OrderIntent intent{"script-" + std::to_string(i), "entry", Value("bench"), b, {}};
    auto s = Clock::now();
    step.place(intent, order(token("stepped", i)));
    stepped.push_back(us_since(s));
  }
  auto ro = stats(routed), st = stats(stepped);
  fprintf(figures, "one order (router -> adapter -> stand-in -> TradeResponse), %d each:\n", orders);
  fprintf(figures, "  RoutePlace alone:                        median %7.0f us, p99 %7.0f us\n", ro.median_us,
          ro.p99_us);
  fprintf(figures, "  OrderStep::place with a one-insert booking: median %7.0f us, p99 %7.0f us (+%.0f us)\n",
          st.median_us, st.p99_us, st.median_us - ro.median_us);

  // The pass-start settle: nothing open (every pass), and open intents whose bookings it applies.
  std::vector<double> empty;
  for (int i = 0; i < orders; ++i) {
    auto s = Clock::now();
    step.settle();
    empty.push_back(us_since(s));
  }
  auto intents = db.collection(script_models::kIntentCollection);
  std::vector<double> full;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < open_intents; ++i) {
      script_models::Booking b;
      b.insert(rows, Document{{"Trade", "Open"}});
      intents.insert_one(Document{{"_id", core::ObjectId::generate()},
                                  {"Engine", "bench/worker"},
                                  {"Script", "open-" + std::to_string(i)},
                                  {"Name", "fill"},
                                  {"Username", "bench"},
                                  {"Order", false},
                                  {"Booking", b.to_store()}});
    }
    auto s = Clock::now();
    step.settle();
    full.push_back(us_since(s));
  }
  auto em = stats(empty), fu = stats(full);
  fprintf(figures, "\npass-start settle of one worker (any number of scripts):\n");
  fprintf(figures, "  nothing open (one query):   median %7.0f us, p99 %7.0f us\n", em.median_us, em.p99_us);
  fprintf(figures, "  %d fill bookings open:      median %7.0f us per settle (%.0f us each)\n", open_intents,
          fu.median_us, fu.median_us / open_intents);

  // An order record written before the request leaves: its insert, and the update after the answer.
  auto records = db.collection("BenchRecords");
  std::vector<double> ins, upd;
  for (int i = 0; i < orders; ++i) {
    Value id(core::ObjectId::generate());
    auto s = Clock::now();
    records.insert_one(Document{{"_id", id}, {"Order", "Unknown"}, {"Response", std::string(160, 'x')}});
    ins.push_back(us_since(s));
    s = Clock::now();
    records.update_one(Document{{"_id", id}}, Document{{"$set", Document{{"Order", "Open"}, {"Response", "y"}}}});
    upd.push_back(us_since(s));
  }
  auto is = stats(ins), us = stats(upd);
  fprintf(figures, "\nthe order record written before the request leaves, per order:\n");
  fprintf(figures,
          "  its insert median %6.0f us, p99 %6.0f us; the update after the answer median %6.0f us, p99 %6.0f us\n",
          is.median_us, is.p99_us, us.median_us, us.p99_us);
  fflush(figures);
  return 0;
}
