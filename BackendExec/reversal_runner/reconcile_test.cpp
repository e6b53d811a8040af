// The Golden table of the reconciliation harness (script_models/testing/reconcile.h): a
// reversal script of one or three lots, paper and live, on seeded premium paths through its
// point targets, stops and exit time, run cycle by cycle as the loop runs it (the order settle
// first), under every fault of the harness.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/testing/reconcile.h"
#include "BackendExec/script_models/testing/reconcile_table.h"
#include "core/clock/clock.h"

namespace rr = reversal_runner;
using core::Document;
using core::Value;
using reconcile::Case;
using reconcile::Fault;

namespace {

// The harness compares the broker's position with what this collection says, through book, and
// checks its prices through counter_mismatches.
const char* kTrades = "MomentumPicker_TradeReport";
// One row per lot, read by position: the column that stays null while the lot is held, the lot's
// size, and the price it was sold at.
const char* kLots[][3] = {
    {"Lot1SOE", "LotSize1", "Lot1ExP"}, {"Lot2SOE", "LotSize2", "Lot2ExP"}, {"Lot3SOE", "LotSize3", "Lot3ExP"}};

// Fits the Golden runner to the harness. start fills the stores and calls restart, which makes the
// context that pass needs, so start must come before the first pass. The book is read from the
// database and not from the context, so it can be compared across a restart.
class GoldenEngine : public reconcile::Engine {
 public:
  // The pool is held by reference and must outlive the engine.
  GoldenEngine(core::mongo::Database db, core::redis::Pool& r) : db_(std::move(db)), r_(r) {}

  // The underlying and the at-the-money pair it stays at.
  std::vector<reconcile::Contract> contracts() const override {
    // The underlying at 24510 lies nearest the 24500 strike, whose call and put both begin at 120.
    // The tokens must match the script's Token and the master rows written by start.
    return {{"26000", 1, "NIFTY26DECFUT", 24510.0},
            {"40001", 1, "NIFTY31DEC24500CE", 120.0},
            {"40002", 1, "NIFTY31DEC24500PE", 120.0}};
  }

  void start(const Case& c) override {
    std::vector<Document> master;
    // The two rows differ in type, token and trading symbol only, for example 40001 with
    // NIFTY31DEC24500CE, the same names contracts gives.
    for (const auto& [token, type] : {std::pair{"40001", "CE"}, std::pair{"40002", "PE"}})
      master.push_back(Document{{"Symbol", "NIFTY"},
                                {"Expiry Date", "2026-12-31"},
                                {"Lot Size", "50"},
                                {"Strike Price", "24500"},
                                {"Option Type", type},
                                {"Token", token},
                                {"Trading Symbol", std::string("NIFTY31DEC24500") + type}});
    db_.collection("Raroduviru_NFO").insert_many(master);
    // Any other mode runs as one lot: the sizes are 1, 1, 1 for three lots and 1, 0, 0 otherwise.
    const bool three = c.mode == "three lots";
    // The values are chosen to let the script trade for the whole run. The opening premium of 120
    // lies within the range 100 to 150, the run's date is a Monday, and Profit and Loss of 0 leave
    // the daily band off. Each lot has its own target and stop, 0.4, 0.6 and 0.8, so the three can
    // leave at different prices. A call's exit names a put next and a put's exit names a call,
    // which makes the position reverse.
    db_.collection(reversal_views::kScripts)
        .insert_one(Document{{"Username", "asha"},
                             {"STG", "MomentumPicker"},
                             {"MainSymbol", "NIFTY"},
                             {"GroupN", "G1"},
                             {"Exchange", "NFO"},
                             {"Token", "26000"},
                             {"Trading", true},
                             {"DeleteSignal", false},
                             {"Entry Time", "09:15:00"},
                             {"Exit Time", "10:05:00"},
                             {"Product Type", "Intraday"},
                             {"WorkingDay", core::Array{Value("Monday")}},
                             {"Expirytype", "Weekly"},
                             {"Lot Size1", int32_t{1}},
                             {"Lot Size2", int32_t{three ? 1 : 0}},
                             {"Lot Size3", int32_t{three ? 1 : 0}},
                             {"LowerRange", int32_t{100}},
                             {"HigherRange", int32_t{150}},
                             {"StrikeType", "ATM"},
                             {"DepthofStrike", int32_t{0}},
                             {"strategytype", "Point"},
                             {"TradeType", "BUY"},
                             {"Target value", 0.4},
                             {"Target value1", 0.6},
                             {"Target value2", 0.8},
                             {"SL value", 0.4},
                             {"SL value1", 0.6},
                             {"SL value2", 0.8},
                             {"TradeExecution", c.live ? "Live Trade" : "Paper Trade"},
                             {"TradeCount", int32_t{6}},
                             {"Profit", int32_t{0}},
                             {"Loss", int32_t{0}},
                             {"FirstOptiontype", "CE"},
                             {"CallExitTargettype", "PE"},
                             {"CallExitSltype", "PE"},
                             {"PutExitTargettype", "CE"},
                             {"PutExitSltype", "CE"}});
    // The views must exist before the first cycle; what run writes to the stream is not used.
    std::ostringstream listing;
    reversal_views::run(db_, listing);
    // The market gate asks for this key to be present.
    r_.set("NSE_Open", "1");
    restart();
  }

  void pass() override {
    // The views read the store's own clock.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock::now().time_since_epoch());
    // Set anew on each pass, since the harness moves its own clock between passes. With the server
    // left on real time, the views and the runner would disagree on the entry and exit times.
    db_.client().database("admin").run_command(
        Document{{"setClock", Value(core::DateTime{ms.count()})}, {"mode", "fixed"}});
    rr::cycle(*ctx_);
  }

  // As the launcher starts GoldenAdmin again: a fresh context, and so a fresh order step.
  void restart() override {
    // The stores are left as they are, so a position or an intent survives a restart only if it
    // was written to them. Steps and output hooks belong to the context and have to be set again
    // below.
    ctx_ = std::make_unique<rr::Context>(db_, r_);
    ctx_->steps = rr::golden_steps();
    const bool trace = std::getenv("RECONCILE_TRACE") != nullptr;
    ctx_->print = [](const std::string&) {};
    // trace is captured by value because the hook is called long after restart has returned.
    ctx_->log_error = [trace](const std::string& s) {
      if (trace) std::cerr << s << "\n";
    };
  }

  // The open lots of the open trades (every Golden position is long).
  std::map<std::string, long long> book() override {
    std::map<std::string, long long> out;
    // A closed trade adds nothing, even if one of its lots was left without an exit mark.
    for (const auto& d : db_.collection(kTrades).find(Document{{"Trade", "Open"}})) {
      for (const auto& lot : kLots) {
        const Value* soe = d.get(lot[0]);
        const Value* size = d.get(lot[1]);
        // A lot is held while its mark is missing or null, and a lot without a numeric size is
        // passed over. Sizes of 50, 50 and 50 with Lot1SOE set add 100 to the token; several open
        // trades on one token add up.
        if ((!soe || soe->is_null()) && size && size->is_number()) out[d.at("Token").as_string()] += size->number();
      }
    }
    return out;
  }

  // No lot sold or position closed at a price of 0.
  std::vector<std::string> counter_mismatches() override {
    std::vector<std::string> out;
    // Open trades are included, since a trade of three lots can have sold one and still be open.
    for (const auto& d : db_.collection(kTrades).find()) {
      for (const auto& lot : kLots) {
        const Value* soe = d.get(lot[0]);
        const Value* price = d.get(lot[2]);
        // A missing price, one that is not a number, zero and a negative price all count as no
        // price.
        if (soe && !soe->is_null() && (!price || !price->is_number() || price->number() <= 0))
          out.push_back(std::string(lot[0]) + " booked at no price");
      }
      // The whole test is negated, so an ExitPrice that is not a number is reported like a zero.
      if (d.at("Trade") == Value("Close") && !(d.at("ExitPrice").is_number() && d.at("ExitPrice").number() > 0))
        out.push_back("a trade closed at no price");
    }
    return out;
  }

  // The name is written as database, dot, collection, the form MongoDB uses for a namespace.
  std::vector<std::string> booking_namespaces() const override { return {db_.name() + "." + kTrades}; }

 private:
  core::mongo::Database db_;
  core::redis::Pool& r_;
  std::unique_ptr<rr::Context> ctx_;
};

// start compares the mode with the text "three lots", so a change of wording here must be made
// there too.
std::vector<Case> all_cases() { return reconcile::cases({"three lots", "one lot"}); }

// Runs that once failed, kept so that they keep passing.
const std::vector<reconcile::Regression>& regressions() {
  // Static, so that the reference handed out stays valid after the call.
  static const std::vector<reconcile::Regression> r = {};
  return r;
}

// Fifteen minutes before the script's exit time (10:05), so that the run reaches it.
class Reconcile : public reconcile::Table<GoldenEngine> {
 protected:
  // This date is a Monday, as the script's WorkingDay requires, and comes three days before the
  // contracts expire. The time is past the script's entry time of 09:15, so it may enter from the
  // first pass.
  core::clock::TimePoint start() const override { return core::clock::from_india(2026, 12, 28, 9, 50, 0); }
};

RECONCILE_TABLE(Reconcile, AllModes, TheBookEqualsTheBrokersPosition, all_cases(), regressions())

}  // namespace
