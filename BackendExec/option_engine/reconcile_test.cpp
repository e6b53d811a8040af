// The option table of the reconciliation harness (script_models/testing/reconcile.h): one script
// of every family, paper and live, run through its worker loop's pass as the thread runs it (the
// order settle first), on seeded premium paths, under every fault of the harness, and killed
// between the legs of one first trade (the table's own fault: the first legs recorded, the
// process gone before the next leg left, then restarted).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BackendExec/option_engine/entry.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/testing/documents.h"
#include "BackendExec/script_models/testing/reconcile.h"
#include "BackendExec/script_models/testing/reconcile_table.h"

using namespace option_engine;
using core::Document;
using core::Value;
using reconcile::Case;
using reconcile::Fault;

namespace {

constexpr const char* kScript = "65a0c0ffee00000000000007";
constexpr int kLow = 23600, kHigh = 24400, kStep = 50;

struct Family {
  const char* name;  // the case's mode
  const char* stg;
  const char* targettype;
  Loop loop;
  int legs;  // of one position
};
const Family kFamilies[] = {
    {"ShortStraddle", "ShortStraddle", "Leg vice", Loop::TwoLeg, 2},
    {"ShortStraddle one time exit", "ShortStraddle", "OneTimeExit", Loop::TwoLeg, 2},
    {"LongStrangle", "LongStrangle", "Leg vice", Loop::TwoLeg, 2},
    {"ShortIronCondor", "ShortIronCondor", "Premium Addition", Loop::FourLeg, 4},
    {"BullCallSpread", "BullCallSpread", "Leg vice", Loop::SameOptTwoLeg, 2},
    {"CallLadder", "CallLadder", "Leg vice", Loop::ThreeLeg, 3},
    {"ShortShifting", "ShortShifting", "Leg vice", Loop::TwoLegShift, 2},
    {"ShortFourLegStretegy", "ShortFourLegStretegy", "Premium Addition", Loop::NewFourLeg, 4},
};
// A mode with this ending kills the process between the legs of first trades.
constexpr std::string_view kBetweenLegs = " killed between legs";

bool between_legs(const std::string& mode) { return mode.ends_with(kBetweenLegs); }

const Family& family_of(const std::string& mode) {
  const std::string name = between_legs(mode) ? mode.substr(0, mode.size() - kBetweenLegs.size()) : mode;
  for (const auto& f : kFamilies)
    if (name == f.name) return f;
  throw std::invalid_argument("no family " + mode);
}

std::string token_of(const char* type, int strike) {
  return std::string(type[0] == 'C' ? "1" : "2") + std::to_string(strike);
}

class OptionEngine : public reconcile::Engine {
 public:
  OptionEngine(Db db, Redis& r) : db_(std::move(db)), r_(r) {}

  // The underlying and the weekly calls and puts about it; premiums fall away from the money.
  std::vector<reconcile::Contract> contracts() const override {
    std::vector<reconcile::Contract> out{{"26000", 1, "NIFTY26DECFUT", 24010.0}};
    for (int s = kLow; s <= kHigh; s += kStep) {
      out.push_back({token_of("CE", s), 1, "NIFTY" + std::to_string(s) + "CE", 100.0 + (kHigh - s) / 10.0});
      out.push_back({token_of("PE", s), 1, "NIFTY" + std::to_string(s) + "PE", 100.0 + (s - kLow) / 10.0});
    }
    return out;
  }

  void seed(uint32_t seed) override { rng_.seed(seed ^ 0x5bd1e995u); }

  void start(const Case& c) override {
    family_ = &family_of(c.mode);
    live_ = c.live;
    between_legs_ = between_legs(c.mode);
    kills_ = cut_ = 0;
    for (int s = kLow; s <= kHigh; s += kStep)
      for (const char* t : {"CE", "PE"})
        db_.collection("Raroduviru_NFO")
            .insert_one(Document{{"Symbol", "NIFTY"},
                                 {"Option Type", t},
                                 {"Strike Price", std::to_string(s)},
                                 {"Expiry Date", "2026-12-31"},
                                 {"Lot Size", "75"},
                                 {"Token", token_of(t, s)},
                                 {"Trading Symbol", "NIFTY" + std::to_string(s) + t}});
    Document d = script_test::option_script_doc(core::ObjectId::from_hex(kScript));
    d.set("STG", family_->stg);
    d.set("Targettype", family_->targettype);
    d.set("TradeExecution", c.live ? "Live Trade" : "Paper Trade");
    // Levels the seeded paths reach: legs close and positions open again within a run.
    d.set("Target value", 1.0);
    d.set("SL value", 1.0);
    d.set("Lot Size", int32_t{1});
    d.set("TradeCount", int32_t{50});
    if (family_->loop == Loop::NewFourLeg) {
      // Its strikes come from the premium-range searches: mains one strike out, hedges three.
      d.set("StrikeType", "Premium_Range");
      for (const char* k : {"CEDepthLower", "PEDepthLower"}) d.set(k, int32_t{125});
      for (const char* k : {"CEDepthHigher", "PEDepthHigher"}) d.set(k, int32_t{135});
      for (const char* k : {"CEDeepLower", "PEDeepLower"}) d.set(k, int32_t{105});
      for (const char* k : {"CEDeepHigher", "PEDeepHigher"}) d.set(k, int32_t{115});
    }
    db_.collection("OptionScriptDetail").insert_one(d);
    r_.set("NSE_Open", "True");
    restart();
  }

  void pass() override {
    if (!between_legs_ || !flat() || !std::bernoulli_distribution(0.5)(rng_)) {
      worker_pass(family_->loop, db_, db_, r_, records_, state_);
      return;
    }
    // The first legs' writes pass, the next leg's first write fails (its intent before its order
    // leaves; in paper its row), and the process ends there.
    const int recorded = 1 + std::uniform_int_distribution<int>(0, family_->legs - 2)(rng_);
    const std::string ns = db_.name() + "." + (live_ ? script_models::kIntentCollection : report().name());
    db_.client().database("admin").run_command(Document{
        {"configureFailPoint", "failCommand"},
        {"mode", Document{{"skip", int32_t{recorded}}}},
        {"data", Document{{"failCommands", core::Array{"insert"}}, {"errorCode", int32_t{91}}, {"namespace", ns}}}});
    try {
      worker_pass(family_->loop, db_, db_, r_, records_, state_);
    } catch (const std::exception&) {
      // As the killed process, it tells no one.
    }
    script_test::BrokerWorld::writes_ok(db_.client());
    const int64_t open = report().count_documents(Document{{"Trade", "Open"}, {"DeleteSignal", false}});
    if (open > 0 && open < family_->legs) ++cut_;
    ++kills_;
    restart();
  }

  std::string tally() const override {
    if (!between_legs_) return "";
    return std::to_string(kills_) + " kills between legs, " + std::to_string(cut_) + " positions cut";
  }

  // As the launcher starts: the live scripts loaded from the store, a fresh loop state.
  void restart() override {
    records_.clear();
    for (auto& d : db_.collection("OptionScriptDetail").find(Document{{"DeleteSignal", false}})) {
      if (auto* id = d.get("_id"); id && id->is_object_id()) *id = Value(id->as_object_id().hex());
      records_.push_back(std::make_shared<OptionClass>(d, db_));
    }
    state_ = LoopState{};
  }

  std::map<std::string, long long> book() override {
    std::map<std::string, long long> out;
    for (const auto& d : report().find(Document{{"Trade", "Open"}, {"DeleteSignal", false}})) {
      const long long q = static_cast<long long>(util::number_or(d.at("LotSize"), 0.0));
      out[util::text(d.at("Token"))] += util::is_text(d.at("TradeType"), "SELL") ? -q : q;
    }
    return out;
  }

  // The records' open-leg counts against their open rows, a held one-time-exit position's close
  // count against its closed legs, and every position's legs against its family's.
  std::vector<std::string> counter_mismatches() override {
    std::vector<std::string> out;
    for (const auto& rec : records_) {
      for (auto& m : leg_mismatches(*rec)) out.push_back(std::move(m));
      Document f = rec->rows_filter();
      f.append("Trade", "Open");
      const int64_t open = rec->TRColl.count_documents(f);
      if (rec->iLT != open)
        out.push_back("iLT " + std::to_string(rec->iLT) + " but " + std::to_string(open) + " open rows");
      // A held one-time-exit position counts its closed legs: rows entered with its open ones.
      if (open == 0 || !util::is_text(rec->Targettype, "OneTimeExit")) continue;
      std::set<std::string> entered;
      for (const auto& d : rec->TRColl.find(f)) entered.insert(util::text(d.at("ETime")));
      Document closed = rec->rows_filter();
      closed.append("Trade", "Close");
      int64_t closed_legs = 0;
      for (const auto& d : rec->TRColl.find(closed)) closed_legs += entered.count(util::text(d.at("ETime")));
      if (rec->TradeOpen != closed_legs)
        out.push_back("TradeOpen " + std::to_string(rec->TradeOpen) + " but the position has " +
                      std::to_string(closed_legs) + " closed legs");
    }
    return out;
  }

  std::vector<std::string> booking_namespaces() const override {
    return {db_.name() + "." + report().name(), db_.name() + "." + entry::kCollection};
  }

 private:
  bool flat() const {
    for (const auto& rec : records_)
      if (rec->iLT != 0) return false;
    return true;
  }

  // Rows entered together (one entry time) are one position: it holds the family's legs, open or
  // closed. Excused: a shifting roll (one leg entered as another closed), and the last position of a
  // script a refusal discontinued (a refused leg ends the entry, and the discontinue closes the rest).
  std::vector<std::string> leg_mismatches(const OptionClass& rec) const {
    std::map<std::string, int> legs;
    std::set<std::string> exits;
    for (const auto& d : rec.TRColl.find(rec.rows_filter())) {
      ++legs[util::text(d.at("ETime"))];
      if (util::is_text(d.at("Trade"), "Close")) exits.insert(util::text(d.at("ExitTime")));
    }
    std::vector<std::string> out;
    for (const auto& [time, n] : legs) {
      if (n == family_->legs) continue;
      if (family_->loop == Loop::TwoLegShift && n == 1 && exits.count(time)) continue;
      if (n < family_->legs && !util::truthy(rec.Trading) && time == legs.rbegin()->first) continue;
      out.push_back("the position entered at " + time + " holds " + std::to_string(n) + " legs, not " +
                    std::to_string(family_->legs));
    }
    return out;
  }

  core::mongo::Collection report() const {
    return db_.collection(script_models::option_report_name(Value(family_->stg), Value(family_->targettype)));
  }

  Db db_;
  Redis& r_;
  const Family* family_ = &kFamilies[0];
  RecordList records_;
  LoopState state_;
  std::mt19937 rng_;
  bool live_ = true, between_legs_ = false;
  int kills_ = 0, cut_ = 0;
};

std::vector<Case> all_cases() {
  std::vector<std::string> modes;
  for (const auto& f : kFamilies) modes.push_back(f.name);
  std::vector<Case> out = reconcile::cases(modes);
  for (const auto& f : kFamilies)
    for (bool live : {false, true}) out.push_back({f.name + std::string(kBetweenLegs), live, Fault::None});
  return out;
}

// Runs that once failed, kept so that they keep passing.
const std::vector<reconcile::Regression>& regressions() {
  // A strangle whose put leg was never placed: its call's answer lost, or the process killed
  // between the legs; a one-time-exit pair rebuilt with its one leg counted as closed.
  static const std::vector<reconcile::Regression> r = {
      {7932, {"LongStrangle", true, Fault::LostAnswer}},
      {7932, {std::string("LongStrangle") + std::string(kBetweenLegs), true, Fault::None}},
      {7932, {"ShortStraddle one time exit", true, Fault::Restart}},
  };
  return r;
}

using Reconcile = reconcile::Table<OptionEngine>;

RECONCILE_TABLE(Reconcile, AllFamilies, TheBookEqualsTheBrokersPosition, all_cases(), regressions())

}  // namespace
