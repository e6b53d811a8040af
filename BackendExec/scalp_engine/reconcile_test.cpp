// The scalping table of the reconciliation harness (script_models/testing/reconcile.h): every
// target selection, paper and live, market and pending, one script each, run through the worker
// pass as the loop runs it (the order settle first), under every fault of the harness. Beside it,
// scripts that roll over to the next contract in the middle of the run, and scripts whose
// settings key switches their mode or side while a trade is open.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "BackendExec/script_models/testing/reconcile.h"
#include "BackendExec/script_models/testing/reconcile_table.h"

using namespace scalp_engine;
using core::Document;
using core::Value;
using reconcile::Case;
using reconcile::Fault;

namespace {

const char* const kSelections[] = {"Single", "Fixed Target", "Average Target", "Entry Wise Target", "Entry Wise SL"};

Loop loop_of(const std::string& selection) {
  for (int l = 0; l < 5; ++l)
    if (selection == loop_info(static_cast<Loop>(l)).selection) return static_cast<Loop>(l);
  throw std::invalid_argument("no loop serves " + selection);
}

// What a script does besides trading its ladder: roll over to the next contract at 10:05, or have
// a settings key switch it, once a trade is open, from live to paper, from paper to live, or from
// the BUY side to the SELL side.
enum class Twist { None, RollOver, ToPaper, ToLive, ToSell };
struct TwistText {
  Twist twist;
  const char* suffix;
  const char* settings;  // the settings key's value
};
constexpr TwistText kTwists[] = {{Twist::RollOver, " roll-over", ""},
                                 {Twist::ToPaper, " to paper", "{'TradeExecution': 'Paper Trade'}"},
                                 {Twist::ToLive, " to live", "{'TradeExecution': 'Live Trade'}"},
                                 {Twist::ToSell, " to SELL", "{'TType': 'SELL'}"}};

// Mode text: "<selection> market" or "<selection> pending", then the twist's suffix, if any.
struct Mode {
  std::string selection;
  bool pending;
  const TwistText* twist = nullptr;
};
Mode mode_of(const Case& c) {
  std::string text = c.mode;
  const TwistText* twist = nullptr;
  for (const auto& t : kTwists) {
    const std::string suffix = t.suffix;
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      text.resize(text.size() - suffix.size());
      twist = &t;
    }
  }
  const auto cut = text.rfind(' ');
  return {text.substr(0, cut), text.substr(cut + 1) == "pending", twist};
}
Twist twist_of(const Mode& m) { return m.twist ? m.twist->twist : Twist::None; }

class ScalpEngine : public reconcile::Engine {
 public:
  ScalpEngine(Db db, Redis& r) : db_(std::move(db)), r_(r) {}

  std::vector<reconcile::Contract> contracts() const override { return {{"26000", 1, "NIFTY26DECFUT", 100.0}}; }

  void start(const Case& c) override {
    const Mode m = mode_of(c);
    mode_ = m;
    passes_ = 0;
    switched_at_ = 0;
    loop_ = loop_of(m.selection);
    Document d = engine_test::scalp_doc();
    d.set("Targetselection", m.selection);
    // A switch to live starts on paper: the harness holds the run to the broker's position.
    d.set("TradeExecution", c.live && twist_of(m) != Twist::ToLive ? "Live Trade" : "Paper Trade");
    d.set("OrderType", m.pending ? "Pending" : "Market");
    d.set("Booking Point", 1.0);
    d.set("Re-entry Point", 0.5);
    d.set("RepeatationCount", int32_t{3});
    if (m.selection == "Single") {
      d.set("PositionType", "Single");
      d.set("Booking Point2", 2.0);
      d.set("Booking Point3", 3.0);
      d.set("Quantity2", int32_t{2});
      d.set("Quantity3", int32_t{3});
    }
    if (m.selection == "Entry Wise SL") d.set("FinalTarget", int32_t{0});
    if (twist_of(m) == Twist::RollOver) {
      // Today is the roll-over day of the 2026-12-29 contract; the next one is 35002.
      d.set("RolloverTF", true);
      d.set("ExpiryDate", "2026-12-29");
      d.set("RolloverDay", int32_t{1});
      d.set("RolloverTime", "10:05:00");
      db_.collection("Raroduviru_NFO")
          .insert_one(Document{{"Symbol", "NIFTY"},
                               {"Instrument Type", "FUTIDX"},
                               {"Expiry Date", "2027-01-28"},
                               {"Token", "35002"},
                               {"Trading Symbol", "NIFTY27JANFUT"}});
    }
    db_.collection("NewScalpingScriptDetail").insert_one(d);
    r_.set("NSE_Open", "True");
    restart();
  }

  void pass() override {
    ++passes_;
    if (mode_.twist && mode_.twist->settings[0]) {
      // The switch comes once a trade is open (from the sixth pass on), applied by the pass's
      // keys. Eight passes later the script is discontinued, which exits its position, and two
      // after that continued: what it enters then follows the new settings.
      for (const auto& rec : records_) {
        const std::string key = script_key(*rec);
        if (!switched_at_ && passes_ >= 6 && rec->iLT > 0) {
          r_.set("US_" + key, mode_.twist->settings);
          switched_at_ = passes_;
        } else if (switched_at_ && passes_ == switched_at_ + 8) {
          r_.set("DT_" + key, "1");
        } else if (switched_at_ && passes_ == switched_at_ + 10) {
          r_.set("CT_" + key, "1");
        }
      }
    }
    worker_pass(loop_, db_, r_, records_, db_.collection("LivePrice"), state_);
  }

  // As the launcher starts: the live scripts loaded from the store, a fresh loop state.
  void restart() override {
    records_.clear();
    for (auto& d : db_.collection("NewScalpingScriptDetail").find(Document{{"DeleteSignal", false}})) {
      if (auto* id = d.get("_id"); id && id->is_object_id()) *id = Value(id->as_object_id().hex());
      records_.push_back(std::make_shared<Newscalpclass>(d, db_));
    }
    state_ = LoopState{};
  }

  // The live trades: a paper one has nothing at the broker.
  std::map<std::string, long long> book() override {
    std::map<std::string, long long> out;
    for (const char* sel : kSelections)
      for (const char* side : {"BUY", "SELL"})
        for (const auto& d :
             db_.collection(std::string(sel) + "_" + side + "TradeReport")
                 .find(Document{{"Trade", "Open"}, {"DeleteSignal", false}, {"TradeExecution", "Live Trade"}})) {
          const long long q = static_cast<long long>(util::number_or(d.at("Quantity"), 0.0));
          out[util::text(d.at("Token"))] += d.at("TradeType") == Value("SELL") ? -q : q;
        }
    return out;
  }

  // The open order records of resting orders. A market order is sent as a limit through the
  // price, and its record, tagged with its role, stays open after its fill.
  std::map<std::string, long long> resting() override {
    const core::Array market{"CurrentTrade", "SL Entry", "SL Exit", "Target Entry", "Target Exit"};
    std::map<std::string, long long> out;
    for (const auto& rec :
         db_.collection("TradeResponse").find(Document{{"Order", "Open"}, {"Execution", Document{{"$nin", market}}}}))
      ++out[util::text(rec.at("Token"))];
    return out;
  }

  std::vector<std::string> counter_mismatches() override {
    std::vector<std::string> out;
    for (const auto& rec : records_) {
      const int64_t open = rec->TRColl.count_documents(util::open_rows_filter(*rec));
      if (rec->iLT != open)
        out.push_back("iLT " + std::to_string(rec->iLT) + " but " + std::to_string(open) + " open rows");
    }
    return out;
  }

  std::vector<std::string> booking_namespaces() const override {
    std::vector<std::string> out;
    for (const auto& rec : records_) out.push_back(db_.name() + "." + rec->TRColl.name());
    return out;
  }

 private:
  Db db_;
  Redis& r_;
  Loop loop_ = Loop::Single;
  RecordList records_;
  LoopState state_;
  Mode mode_;
  int passes_ = 0;
  int switched_at_ = 0;  // the pass that set the settings key; 0: not yet
};

// A roll-over moves the script from 26000 to the next contract, 35002: both are traded.
class RollingEngine : public ScalpEngine {
 public:
  using ScalpEngine::ScalpEngine;
  std::vector<reconcile::Contract> contracts() const override {
    return {{"26000", 1, "NIFTY26DECFUT", 100.0}, {"35002", 1, "NIFTY27JANFUT", 100.0}};
  }
};

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const char* sel : kSelections)
    for (bool live : {false, true})
      for (bool pending : {false, true})
        for (Fault f : live ? reconcile::live_faults() : reconcile::paper_faults())
          out.push_back({std::string(sel) + (pending ? " pending" : " market"), live, f});
  return out;
}

// Runs that once failed, kept so that they keep passing.
const std::vector<reconcile::Regression>& regressions() {
  static const std::vector<reconcile::Regression> r = {
      // Resting orders read as filled ("Open - Pending" folded to done): phantom fills.
      {7932, {"Entry Wise Target pending", true, Fault::None}},
      // A refused placement retried although the broker may hold it; refused cancels.
      {7932, {"Fixed Target pending", true, Fault::Refuse}},
      // A lost answer left unbooked, or placed again.
      {1, {"Single pending", true, Fault::LostAnswer}},
      {15851, {"Fixed Target market", true, Fault::LostAnswer}},
      // A lost cancel of the resting stop, then an exit on top of its fill.
      {7932, {"Single pending", true, Fault::LostCancel}},
      // A dropped connection before the order was taken.
      {7932, {"Average Target pending", true, Fault::Dropped}},
      // A store write that failed after the broker took the order: the booking (or the order's own
      // record) lost, and the order sent again on the next tick.
      {23770, {"Fixed Target market", true, Fault::StoreWrite}},
      {7932, {"Average Target market", true, Fault::StoreWrite}},
      {15851, {"Single pending", true, Fault::StoreWrite}},
      {23770, {"Single market", true, Fault::StoreWrite}},
      {7932, {"Entry Wise SL pending", true, Fault::StoreWrite}},
      {23770, {"Entry Wise Target pending", true, Fault::StoreWrite}},
      // A failed close of a stopped-out entry, counted as closed all the same.
      {7932, {"Entry Wise SL market", false, Fault::StoreWrite}},
      {15851, {"Entry Wise SL pending", false, Fault::StoreWrite}},
      // A failed cancel of the resting target (or add stop), and a second one rested beside it.
      {23770, {"Fixed Target pending", true, Fault::Refuse}},
      {23770, {"Fixed Target pending", true, Fault::Dropped}},
      {23770, {"Average Target pending", true, Fault::Refuse}},
      {23770, {"Entry Wise SL pending", true, Fault::Refuse}},
      // A restart between the broker's acceptance and the booking: the booking lost, and the
      // restarted engine trading on a book apart from the broker's (once 850 short).
      {23770, {"Single market", true, Fault::Restart}},
      {39608, {"Fixed Target pending", true, Fault::Restart}},
      {23770, {"Entry Wise Target pending", true, Fault::Restart}},
      {39608, {"Entry Wise SL market", true, Fault::Restart}},
      // Booking writes failing more often in a row than the writer's own retries: the close of a
      // stopped-out entry lost, the book holding what the broker sold.
      {15851, {"Entry Wise SL market", true, Fault::StoreWrite}},
      {39608, {"Entry Wise SL pending", true, Fault::StoreWrite}},
  };
  return r;
}

// The roll-over on every selection (and a resting-order ladder), paper and live; the switches on
// live scripts, whose book the harness holds to the broker's position.
std::vector<Case> roll_cases() {
  std::vector<Case> out;
  std::vector<std::string> modes;
  for (const char* sel : kSelections) modes.push_back(std::string(sel) + " market roll-over");
  modes.push_back("Fixed Target pending roll-over");
  for (const auto& mode : modes)
    for (bool live : {false, true})
      for (Fault f : live ? reconcile::live_faults() : reconcile::paper_faults()) out.push_back({mode, live, f});
  return out;
}
std::vector<Case> switch_cases() {
  std::vector<Case> out;
  for (const char* mode :
       {"Fixed Target market to paper", "Fixed Target pending to paper", "Fixed Target market to live",
        "Entry Wise Target market to live", "Fixed Target market to SELL", "Entry Wise SL market to SELL"})
    for (Fault f : reconcile::live_faults()) out.push_back({mode, true, f});
  return out;
}
const std::vector<reconcile::Regression> kNoRegressions;

using Reconcile = reconcile::Table<ScalpEngine>;
class ReconcileSwitch : public reconcile::Table<ScalpEngine> {};
using ReconcileRoll = reconcile::Table<RollingEngine>;

RECONCILE_TABLE(Reconcile, AllModes, TheBookEqualsTheBrokersPosition, all_cases(), regressions())
RECONCILE_TABLE(ReconcileRoll, RollOver, TheBookEqualsTheBrokersPosition, roll_cases(), kNoRegressions)
RECONCILE_TABLE(ReconcileSwitch, Switches, TheBookEqualsTheBrokersPosition, switch_cases(), kNoRegressions)

}  // namespace
