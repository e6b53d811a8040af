// The option table of the reconciliation harness (script_models/testing/reconcile.h): one script
// of every family, paper and live, run through its worker loop's pass as the thread runs it (the
// order settle first), on seeded premium paths, under every fault of the harness.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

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
};
const Family kFamilies[] = {
    {"ShortStraddle", "ShortStraddle", "Leg vice", Loop::TwoLeg},
    {"ShortStraddle one time exit", "ShortStraddle", "OneTimeExit", Loop::TwoLeg},
    {"ShortIronCondor", "ShortIronCondor", "Premium Addition", Loop::FourLeg},
    {"BullCallSpread", "BullCallSpread", "Leg vice", Loop::SameOptTwoLeg},
    {"CallLadder", "CallLadder", "Leg vice", Loop::ThreeLeg},
    {"ShortShifting", "ShortShifting", "Leg vice", Loop::TwoLegShift},
    {"ShortFourLegStretegy", "ShortFourLegStretegy", "Premium Addition", Loop::NewFourLeg},
};
const Family& family_of(const std::string& mode) {
  for (const auto& f : kFamilies)
    if (mode == f.name) return f;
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

  void start(const Case& c) override {
    family_ = &family_of(c.mode);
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

  void pass() override { worker_pass(family_->loop, db_, db_, r_, records_, state_); }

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

  // The records' open-leg counts against their open rows, and a held one-time-exit position's close
  // count against its closed legs.
  std::vector<std::string> counter_mismatches() override {
    std::vector<std::string> out;
    for (const auto& rec : records_) {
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
      // A pair whose second entry leg the broker never took is no pair: a restart reads it as one
      // with a closed leg, the running worker as one without. Not compared.
      if (open + closed_legs < 2) continue;
      if (rec->TradeOpen != closed_legs)
        out.push_back("TradeOpen " + std::to_string(rec->TradeOpen) + " but the position has " +
                      std::to_string(closed_legs) + " closed legs");
    }
    return out;
  }

  std::vector<std::string> booking_namespaces() const override { return {db_.name() + "." + report().name()}; }

 private:
  core::mongo::Collection report() const {
    return db_.collection(script_models::option_report_name(Value(family_->stg), Value(family_->targettype)));
  }

  Db db_;
  Redis& r_;
  const Family* family_ = &kFamilies[0];
  RecordList records_;
  LoopState state_;
};

std::vector<Case> all_cases() {
  std::vector<std::string> modes;
  for (const auto& f : kFamilies) modes.push_back(f.name);
  return reconcile::cases(modes);
}

// Runs that once failed, kept so that they keep passing.
const std::vector<reconcile::Regression>& regressions() {
  static const std::vector<reconcile::Regression> r = {};
  return r;
}

using Reconcile = reconcile::Table<OptionEngine>;

RECONCILE_TABLE(Reconcile, AllFamilies, TheBookEqualsTheBrokersPosition, all_cases(), regressions())

}  // namespace
