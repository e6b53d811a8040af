// The charting table of the reconciliation harness (script_models/testing/reconcile.h): a burst
// of signals to three users (the harness's live user and two paper users), entries and exit
// signals, with the target/stop-loss and profit views as the view builder defines them, run
// through the executor's pass as its loop runs it, under every fault of the harness, and
// restarts that end the run holding the claims. The "killed" cases also stop the executor at a
// seeded boundary between two steps of a claim on about half of the passes, everything it
// was doing with it, and restart it as a new process.
//
// Beyond the harness's checks: every user a signal was offered to holds its claim and every
// claim is finished; one trade per signal and user; each trade has its entry event record and,
// once closed, its exit event record, in the records of its mode; no unit lost: an entry ends
// entered (or refused by the broker, live), a close claim that ended holds its trade closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BackendExec/graph_lists/views.h"
#include "BackendExec/script_models/testing/reconcile.h"
#include "BackendExec/script_models/testing/reconcile_table.h"
#include "BackendExec/signal_runner/signal_runner.h"
#include "BackendExec/signal_runner/testing/runner_fixture.h"
#include "core/py/py.h"

using core::Document;
using core::Value;
using reconcile::Case;
using reconcile::Fault;

namespace {

const char* const kUsers[] = {"asha", "bina", "chan"};  // asha trades live in a live case
constexpr int kEvery = 4;                               // a new signal every few passes
constexpr const char* kKilled = "signals killed";
constexpr int kFaultPasses = reconcile::Options{}.passes;  // no kill in the quiet passes after them

// What a kill throws: no std::exception, so nothing in the executor catches it.
struct Killed {};

// Waits until every task queued on the executor's pool so far has finished: one task per worker,
// each held until all of them run, starts only once the tasks queued before it are done.
void drain_pool() {
  std::latch all(signal_runner::MAX_BROKER_WORKERS);
  std::vector<std::future<void>> f;
  for (int i = 0; i < signal_runner::MAX_BROKER_WORKERS; ++i)
    f.push_back(signal_runner::EXECUTOR().submit([&all] { all.arrive_and_wait(); }));
  for (auto& x : f) x.get();
}

// The trades view: the staged rows of signals still trading, at the live price, with their levels
// set that far from it.
core::Array trades_view() {
  return core::py::json_loads(R"([
    {"$lookup": {"from": "ChartingPlatform", "localField": "Chartid", "foreignField": "_id", "as": "Signal"}},
    {"$match": {"Signal.Trading": true}},
    {"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "Live"}},
    {"$unwind": "$Live"},
    {"$match": {"Live.Price": {"$gt": 0}}},
    {"$addFields": {"CPrice": "$Live.Price",
      "Target": {"$cond": [{"$eq": ["$TType", "SELL"]}, {"$subtract": ["$Live.Price", "$TargetOff"]},
                           {"$add": ["$Live.Price", "$TargetOff"]}]},
      "SL": {"$cond": [{"$eq": ["$TType", "SELL"]}, {"$add": ["$Live.Price", "$SlOff"]},
                       {"$subtract": ["$Live.Price", "$SlOff"]}]}}},
    {"$project": {"_id": 0, "Signal": 0, "Live": 0, "TokenInt": 0, "TargetOff": 0, "SlOff": 0}}])")
      .as_array();
}

class ChartingEngine : public reconcile::Engine {
 public:
  ChartingEngine(core::mongo::Database db, core::redis::Pool& r) : db_(std::move(db)), r_(r) {}

  std::vector<reconcile::Contract> contracts() const override { return {{"26000", 1, "NIFTY26DECFUT", 100.0}}; }

  // The kills of a "killed" case follow the run's seed.
  void seed(uint32_t s) override { rng_.seed(s); }
  std::string tally() const override { return std::to_string(kills_) + " kills"; }

  void start(const Case& c) override {
    live_ = c.live;
    killing_ = c.mode == kKilled;
    kills_ = 0;
    passes_ = 0;
    signals_.clear();
    if (!live_) r_.del("BS_asha");
    r_.set("NSE_Open", "1");
    db_.run_command(Document{{"create", "ChartingTradesView"}, {"viewOn", "signal_rows"}, {"pipeline", trades_view()}});
    db_.run_command(Document{{"create", "ChartingTargetSLView"},
                             {"viewOn", "ChartingTradeReport"},
                             {"pipeline", graph_lists::target_sl_pipeline()}});
    db_.run_command(Document{{"create", "ChartingPnlReport"},
                             {"viewOn", "ChartingTradeReport"},
                             {"pipeline", graph_lists::profile_loss_pipeline()}});
    restart();
  }

  // A signal every few passes, alternately BUY and SELL, each later followed by its exit signal;
  // then the executor's pass.
  void pass() override {
    ++passes_;
    if (passes_ % kEvery == 1) {
      core::ObjectId id = core::ObjectId::generate();
      std::string side = signals_.size() % 2 ? "SELL" : "BUY";
      signal(id, side, "S" + std::to_string(signals_.size()));
      signals_.push_back({id, side});
    } else if (passes_ % kEvery == 3 && signals_.size() % 3 == 1) {
      // Every third signal is exited by one of its own; the others at their levels.
      auto& [entry, side] = signals_.back();
      signal(core::ObjectId::generate(), side + "EXIT", "S" + std::to_string(signals_.size() - 1));
    }
    std::bernoulli_distribution kill_now(0.5);
    if (!killing_ || passes_ > kFaultPasses || !kill_now(rng_)) {
      signal_runner::run_pass(db_, r_);
      return;
    }
    // The Nth boundary of the pass ends the process: every task stops at its next boundary.
    const int at = std::uniform_int_distribution<int>(1, 24)(rng_);
    left_ = at;
    dead_ = false;
    signal_runner::set_step_boundary([this](const char* where) {
      if (dead_) throw Killed{};
      if (--left_ == 0) {
        std::lock_guard<std::mutex> l(mu_);
        killed_before_ = where;
        dead_ = true;
        throw Killed{};
      }
    });
    try {
      signal_runner::run_pass(db_, r_);
    } catch (const Killed&) {
    }
    drain_pool();
    signal_runner::set_step_boundary(nullptr);
    if (dead_) {
      ++kills_;
      if (std::getenv("RECONCILE_TRACE"))
        std::cerr << "killed at boundary " << at << " of pass " << passes_ << ", before " << killed_before_ << "\n";
      restart();
    }
  }

  void restart() override { signal_runner::begin_run(); }

  std::map<std::string, long long> book() override {
    std::map<std::string, long long> out;
    for (const auto& t : db_.collection("ChartingTradeReport")
                             .find(Document{{"Username", "asha"}, {"Trade", "Open"}, {"TradeMode", "LiveTrade"}})) {
      long long q = t.at("Quantity").integer();
      out[t.at("Token").as_string()] += t.at("TradeType") == Value("SELL") ? -q : q;
    }
    return out;
  }

  std::vector<std::string> counter_mismatches() override {
    std::vector<std::string> out;
    auto claims = db_.collection("processed_charting_signals");
    for (const auto& c : claims.find(Document{{"status", Document{{"$ne", "COMPLETED"}}}})) {
      // A close released for a fresh decision, whose trade is still open at the broker and here.
      if (c.at("status") == Value("RELEASED") &&
          db_.collection("ChartingTradeReport").count_documents(Document{{"_id", c.at("trade_id")}, {"Trade", "Open"}}))
        continue;
      out.push_back("claim " + core::py::str(c.at("username")) + " | " + core::py::str(c.at("unique_key")) + " | " +
                    core::py::str(c.at("action")) + " left " + core::py::str(c.at("status")) + " at step " +
                    core::py::str(c.get("step") ? c.at("step") : Value()));
    }
    for (const auto& [id, side] : signals_)
      for (const char* u : kUsers) {
        auto entry = claims.find_one(Document{{"username", u}, {"unique_key", id.hex()}});
        const int64_t trades =
            db_.collection("ChartingTradeReport").count_documents(Document{{"Chartid", id}, {"Username", u}});
        if (claims.count_documents(Document{{"username", u}, {"unique_key", id.hex()}}) != 1 || !entry) {
          out.push_back(std::string("signal ") + id.hex() + ": no claim of " + u);
          continue;
        }
        if (trades > 1) out.push_back(std::string("signal ") + id.hex() + ": two trades of " + u);
        // Only the broker may turn an entry down, and only a live one.
        const Value outcome = entry->get("outcome") ? entry->at("outcome") : Value();
        const bool refused = outcome == Value("refused") && live_ && std::string(u) == "asha";
        if (outcome != Value("entered") && !refused)
          out.push_back(std::string("signal ") + id.hex() + ": entry of " + u + " lost (" + core::py::str(outcome) +
                        ")");
        else if (trades != (refused ? 0 : 1))
          out.push_back(std::string("signal ") + id.hex() + ": entry of " + u + " " + core::py::str(outcome) +
                        " with " + std::to_string(trades) + " trades");
      }
    // A close that ended leaves its trade closed.
    for (const auto& c : claims.find(Document{{"action", "CLOSE"}, {"status", "COMPLETED"}}))
      if (db_.collection("ChartingTradeReport").count_documents(Document{{"_id", c.at("trade_id")}, {"Trade", "Open"}}))
        out.push_back("close of trade " + c.at("trade_id").as_object_id().hex() + " ended " +
                      core::py::str(c.get("outcome") ? c.at("outcome") : Value()) + " with the trade open");
    for (const auto& t : db_.collection("ChartingTradeReport").find()) {
      const std::string id = t.at("_id").as_object_id().hex();
      const std::string records = t.at("TradeMode") == Value("LiveTrade") ? "LiveTradeRecord" : "PaperTradeRecord";
      auto entry = claims.find_one(Document{{"trade_id", t.at("_id")}, {"action", "ENTRY"}});
      if (!entry || db_.collection(records).count_documents(Document{{"_id", entry->at("record_id")}}) != 1)
        out.push_back("trade " + id + ": no entry event record");
      if (t.at("Trade") != Value("Close")) continue;
      auto close = claims.find_one(Document{{"unique_key", id}, {"action", "CLOSE"}});
      if (!close || db_.collection(records).count_documents(Document{{"_id", close->at("record_id")}}) != 1)
        out.push_back("trade " + id + ": closed without its exit event record");
    }
    return out;
  }

  std::vector<std::string> booking_namespaces() const override {
    std::vector<std::string> out;
    for (const char* c : {"ChartingTradeReport", "LiveTradeRecord", "PaperTradeRecord", "processed_charting_signals"})
      out.push_back(db_.name() + "." + c);
    return out;
  }

 private:
  void signal(const core::ObjectId& id, const std::string& side, const std::string& tag) {
    db_.collection("ChartingPlatform").insert_one(Document{{"_id", id}, {"Trading", true}});
    for (const char* u : kUsers) {
      Document row = signal_test::entry_row();
      row.set("Username", u);
      row.set("Chartid", id);
      row.set("TType", side);
      row.set("StrategyTag", tag);
      row.set("Status", live_ && std::string(u) == "asha" ? "On" : "Off");
      // Each signal its own quantity: two trades closing in one pass send two different orders.
      row.set("Lot", static_cast<int32_t>(10 + signals_.size()));
      row.set("TokenInt", int32_t{26000});
      row.set("TargetOff", 0.5);
      row.set("SlOff", 0.5);
      row.set("RunningTrade", int32_t{100});
      row.set("TradeCount", int32_t{100});
      db_.collection("signal_rows").insert_one(row);
    }
  }

  core::mongo::Database db_;
  core::redis::Pool& r_;
  bool live_ = true;
  bool killing_ = false;
  int passes_ = 0;
  int kills_ = 0;
  std::mt19937 rng_;
  std::atomic<int> left_{0};
  std::atomic<bool> dead_{false};
  std::mutex mu_;
  std::string killed_before_;
  std::vector<std::pair<core::ObjectId, std::string>> signals_;
};

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (Fault f : reconcile::live_faults())
    if (f != Fault::LostCancel) out.push_back({"signals", true, f});  // the executor cancels nothing
  for (Fault f : reconcile::paper_faults()) out.push_back({"signals", false, f});
  // Kills alone and beside the faults whose aftermath a take-over must settle.
  for (Fault f : {Fault::None, Fault::Refuse, Fault::LostAnswer, Fault::Dropped, Fault::StoreWrite})
    out.push_back({kKilled, true, f});
  for (Fault f : reconcile::paper_faults()) out.push_back({kKilled, false, f});
  return out;
}

const std::vector<reconcile::Regression>& regressions() {
  // An exit signal whose close failed on a store write, leaving the close claim held.
  static const std::vector<reconcile::Regression> seeds{{134636, {"signals", true, Fault::StoreWrite}},
                                                        {134636, {"signals", false, Fault::StoreWrite}}};
  return seeds;
}

class Reconcile : public reconcile::Table<ChartingEngine> {
 protected:
  reconcile::Options options() const override {
    reconcile::Options o;
    o.quiet_passes = 5;  // a refused exit is tried again after a minute
    return o;
  }
};

RECONCILE_TABLE(Reconcile, AllFaults, EveryUnitOnceAndTheBookEqualsTheBrokersPosition, all_cases(), regressions())

}  // namespace
