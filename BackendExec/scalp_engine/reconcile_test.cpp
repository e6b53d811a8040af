// The book follows the broker: every target selection, paper and live, market and pending, run
// on seeded random price paths against the broker stand-in (which fills what the price crosses)
// with seeded faults at the broker's calls and at store writes. After each run the book's open
// quantity equals the stand-in's net filled position, no order was placed twice in one tick,
// and iLT is the count of open rows. A failing run prints its seed; the seeds that once failed
// join kRegressions.
//
// RECONCILE_SEEDS=<n> runs n seeds per case (default 1); RECONCILE_SEED=<seed> runs that one seed
// (with --gtest_filter naming the case) and RECONCILE_TRACE=1 prints each tick. Cases that wait for mends on the
// engine's side are listed in kPendingEngineMend and skipped (a whole case, or one seed of it);
// RECONCILE_ENGINE_MENDS=1 runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/py/py.h"

using namespace scalp_engine;
using core::Document;
using core::Value;
using engine_test::BrokerTest;
using engine_test::india;
using engine_test::scalp_doc;
using engine_test::with;
namespace api = peers::broker_api;

namespace {

enum class FaultClass { None, Refuse, LostAnswer, Dropped, LostCancel, StoreWrite };

const char* name_of(FaultClass f) {
  switch (f) {
    case FaultClass::None: return "none";
    case FaultClass::Refuse: return "refuse";
    case FaultClass::LostAnswer: return "lost_answer";
    case FaultClass::Dropped: return "dropped";
    case FaultClass::LostCancel: return "lost_cancel";
    case FaultClass::StoreWrite: return "store_write";
  }
  return "?";
}

struct Mode {
  std::string selection;
  bool live;
  bool pending;
};

struct Case {
  Mode mode;
  FaultClass fault;
};

std::string describe(const Case& c, uint32_t seed) {
  std::ostringstream s;
  s << "seed=" << seed << " selection='" << c.mode.selection << "' " << (c.mode.live ? "live" : "paper") << " "
    << (c.mode.pending ? "pending" : "market") << " fault=" << name_of(c.fault);
  return s.str();
}

// Cases that still fail here: their mends belong to the engine's steps (the ladders, the
// dispatcher's exits), not to the order path. Selection "" matches any.
struct PendingMend {
  const char* selection;
  int live;     // -1: either
  int pending;  // -1: either
  FaultClass fault;
  uint32_t seed;  // 0: every seed
  const char* why;
};
const std::vector<PendingMend> kPendingEngineMend = {
};

bool engine_mends_enabled() {
  const char* v = std::getenv("RECONCILE_ENGINE_MENDS");
  return v && std::string(v) == "1";
}

// The pending mend of a case (seed 0: of the case as a whole, whatever seed a listing names).
const PendingMend* pending_mend(const Case& c, uint32_t seed = 0) {
  for (const auto& p : kPendingEngineMend) {
    if (p.seed != seed && !(seed != 0 && p.seed == 0)) continue;
    if (*p.selection && c.mode.selection != p.selection) continue;
    if (p.live >= 0 && c.mode.live != (p.live == 1)) continue;
    if (p.pending >= 0 && c.mode.pending != (p.pending == 1)) continue;
    if (p.fault != c.fault) continue;
    return &p;
  }
  return nullptr;
}

int seeds_per_case() {
  const char* v = std::getenv("RECONCILE_SEEDS");
  int n = v ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

// Runs that once failed, kept so that they keep passing.
struct Regression {
  uint32_t seed;
  Case c;
};
const std::vector<Regression>& regressions() {
  static const std::vector<Regression> r = {
      // Resting orders read as filled ("Open - Pending" folded to done): phantom fills.
      {7932, {{"Entry Wise Target", true, true}, FaultClass::None}},
      // A refused placement retried although the broker may hold it; refused cancels.
      {7932, {{"Fixed Target", true, true}, FaultClass::Refuse}},
      // A lost answer left unbooked, or placed again.
      {1, {{"Single", true, true}, FaultClass::LostAnswer}},
      {15851, {{"Fixed Target", true, false}, FaultClass::LostAnswer}},
      // A lost cancel of the resting stop, then an exit on top of its fill.
      {7932, {{"Single", true, true}, FaultClass::LostCancel}},
      // A dropped connection before the order was taken.
      {7932, {{"Average Target", true, true}, FaultClass::Dropped}},
      // A store write that failed after the broker took the order: the booking (or the order's own
      // record) lost, and the order sent again on the next tick.
      {23770, {{"Fixed Target", true, false}, FaultClass::StoreWrite}},
      {7932, {{"Average Target", true, false}, FaultClass::StoreWrite}},
      {15851, {{"Single", true, true}, FaultClass::StoreWrite}},
      {23770, {{"Single", true, false}, FaultClass::StoreWrite}},
      {7932, {{"Entry Wise SL", true, true}, FaultClass::StoreWrite}},
      {23770, {{"Entry Wise Target", true, true}, FaultClass::StoreWrite}},
      // A failed close of a stopped-out entry, counted as closed all the same.
      {7932, {{"Entry Wise SL", false, false}, FaultClass::StoreWrite}},
      {15851, {{"Entry Wise SL", false, true}, FaultClass::StoreWrite}},
      // A failed cancel of the resting target (or add stop), and a second one rested beside it.
      {23770, {{"Fixed Target", true, true}, FaultClass::Refuse}},
      {23770, {{"Fixed Target", true, true}, FaultClass::Dropped}},
      {23770, {{"Average Target", true, true}, FaultClass::Refuse}},
      {23770, {{"Entry Wise SL", true, true}, FaultClass::Refuse}},
  };
  return r;
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const char* sel : {"Single", "Fixed Target", "Average Target", "Entry Wise Target", "Entry Wise SL"})
    for (bool live : {false, true})
      for (bool pending : {false, true}) {
        Mode m{sel, live, pending};
        if (!live) {
          for (FaultClass f : {FaultClass::None, FaultClass::StoreWrite}) out.push_back({m, f});
          continue;
        }
        for (FaultClass f : {FaultClass::None, FaultClass::Refuse, FaultClass::LostAnswer, FaultClass::Dropped,
                             FaultClass::LostCancel, FaultClass::StoreWrite})
          out.push_back({m, f});
      }
  return out;
}

constexpr const char* kToken = "tok-asha";
constexpr int kTicks = 30;
constexpr int kQuietTicks = 3;

class Reconcile : public BrokerTest {
 protected:
  struct Result {
    std::vector<std::string> mismatches;
    int faults = 0;
    int orders = 0;
  };

  Document script(const Mode& m) const {
    Document d = scalp_doc();
    d.set("Targetselection", m.selection);
    d.set("TradeExecution", m.live ? "Live Trade" : "Paper Trade");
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
    return d;
  }

  void store_fault_off() {
    client_.database("admin").run_command(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }

  // One seeded fault of the class, on the next few broker calls or store writes.
  void inject(FaultClass f, std::mt19937& rng) {
    std::uniform_int_distribution<int> skip(0, 2);
    api::FaultSpec s;
    s.skip = skip(rng);
    s.stall = std::chrono::milliseconds(0);
    api::Endpoint where = api::Endpoint::Place;
    switch (f) {
      case FaultClass::Refuse: {
        s.fault = api::Fault::Refuse;
        const api::Endpoint eps[] = {api::Endpoint::Place, api::Endpoint::Cancel, api::Endpoint::OrderBook};
        where = eps[std::uniform_int_distribution<int>(0, 2)(rng)];
        break;
      }
      case FaultClass::LostAnswer: s.fault = api::Fault::LoseAnswer; break;
      case FaultClass::Dropped: {
        s.fault = api::Fault::Drop;
        const api::Endpoint eps[] = {api::Endpoint::Place, api::Endpoint::Cancel, api::Endpoint::OrderBook};
        where = eps[std::uniform_int_distribution<int>(0, 2)(rng)];
        break;
      }
      case FaultClass::LostCancel:
        s.fault = api::Fault::LoseAnswer;
        where = api::Endpoint::Cancel;
        break;
      case FaultClass::StoreWrite: {
        const char* cmds[] = {"insert", "update"};
        client_.database("admin").run_command(Document{
            {"configureFailPoint", "failCommand"},
            {"mode", Document{{"times", int32_t{1}}}},
            {"data", Document{{"failCommands", core::Array{cmds[std::uniform_int_distribution<int>(0, 1)(rng)]}},
                              {"errorCode", int32_t{91}}}}});
        return;
      }
      case FaultClass::None: return;
    }
    broker().inject(where, s);
  }

  static std::string body_key(const nlohmann::json& o) {
    return o.value("exchange", "") + "|" + o.value("order_type", "") + "|" + o.value("buy_sell", "") + "|" +
           o["qty"].dump() + "|" + o["limit_price"].dump() + "|" + o["sl_price"].dump();
  }

  Result run(const Case& c, uint32_t seed) {
    Result out;
    db_.drop();
    r_.flushdb();
    coll("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
    broker().reset();
    broker().add_instrument(1, "26000", "NIFTY26DECFUT");
    clock_.set(india(2026, 12, 28, 10, 0));
    session();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-8, 8);
    std::bernoulli_distribution fault_now(0.35);
    double p = 100.0;
    live_price(26000, p, p - 0.05, p + 0.05);
    broker().set_price("26000", p);
    auto rec = record(script(c.mode));

    for (int i = 0; i < kTicks + kQuietTicks; ++i) {
      const bool quiet = i >= kTicks;
      if (i == kTicks) broker().clear_faults();
      p = std::max(50.0, core::py::round_to_tick(p + step(rng) * 0.05, 0.05));
      clock_.advance(std::chrono::seconds(31));
      broker().set_price("26000", p);
      live_price(26000, p, p - 0.05, p + 0.05);
      const size_t before = broker().order_book(kToken).size();
      // Armed last, so that it hits the tick's own calls and writes.
      if (!quiet && c.fault != FaultClass::None && fault_now(rng)) {
        inject(c.fault, rng);
        ++out.faults;
      }
      try {
        TradeExecution(db_, r_, *rec, p, p - 0.05, p + 0.05, coll("LivePrice"));
      } catch (const std::exception&) {
        // The worker logs a failing script and goes on with its next pass.
      }
      if (c.fault == FaultClass::StoreWrite) store_fault_off();
      if (std::getenv("RECONCILE_TRACE")) {
        long long open = 0;
        for (const auto& d : rec->TRColl.find(util::open_rows_filter(*rec))) open += d.at("Quantity").integer();
        std::cerr << "tick " << i + 1 << " p=" << p << " book=" << open << " broker=" << broker().position(kToken, "26000")
                  << " iLT=" << rec->iLT << " orders=" << broker().order_book(kToken).size() << "\n";
      }
      // One decision, one order: no body twice among the orders one tick left at the broker.
      auto book = broker().order_book(kToken);
      std::map<std::string, int> seen;
      for (size_t k = before; k < book.size(); ++k)
        if (++seen[body_key(book[k])] == 2)
          out.mismatches.push_back("tick " + std::to_string(i + 1) + ": one order placed twice: " + book[k].dump());
    }
    broker().clear_faults();
    if (std::getenv("RECONCILE_TRACE"))
      for (const auto& o : broker().order_book(kToken))
        std::cerr << o.value("rms_order_id", "") << " " << o.value("buy_sell", "") << " " << o.value("order_type", "")
                  << " " << o["qty"].dump() << "@" << o["limit_price"].dump() << " sl " << o["sl_price"].dump() << " "
                  << o.value("order_status", "") << "\n";

    auto open_rows = rec->TRColl.find(util::open_rows_filter(*rec));
    long long open_qty = 0;
    for (const auto& d : open_rows) {
      long long q = static_cast<long long>(d.at("Quantity").number());
      open_qty += d.at("TradeType") == Value("SELL") ? -q : q;
    }
    out.orders = static_cast<int>(broker().order_book(kToken).size());
    if (c.mode.live) {
      long long held = broker().position(kToken, "26000");
      if (held != open_qty)
        out.mismatches.push_back("book holds " + std::to_string(open_qty) + ", broker holds " + std::to_string(held));
    } else if (out.orders != 0) {
      out.mismatches.push_back("a paper script sent " + std::to_string(out.orders) + " orders");
    }
    if (rec->iLT != static_cast<int64_t>(open_rows.size()))
      out.mismatches.push_back("iLT " + std::to_string(rec->iLT) + " but " + std::to_string(open_rows.size()) +
                               " open rows");
    return out;
  }

  void check(const Case& c, uint32_t seed) {
    Result r = run(c, seed);
    if (!r.mismatches.empty()) {
      std::string all;
      for (const auto& m : r.mismatches) all += "\n  " + m;
      ADD_FAILURE() << describe(c, seed) << " (" << r.faults << " faults, " << r.orders << " orders):" << all;
    }
  }
};

void PrintTo(const Case& c, std::ostream* os) { *os << describe(c, 0).substr(7); }

class ReconcileSweep : public Reconcile, public ::testing::WithParamInterface<Case> {};

TEST_P(ReconcileSweep, TheBookEqualsTheBrokersPosition) {
  const Case& c = GetParam();
  if (const PendingMend* p = pending_mend(c); p && !engine_mends_enabled())
    GTEST_SKIP() << "pending-engine-mend: " << p->why;
  std::vector<uint32_t> seeds;
  if (const char* one = std::getenv("RECONCILE_SEED")) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(one, nullptr, 10)));
  } else {
    for (int s = 1; s <= seeds_per_case(); ++s) seeds.push_back(static_cast<uint32_t>(s * 7919 + 13));
  }
  for (uint32_t seed : seeds) {
    if (const PendingMend* p = pending_mend(c, seed); p && !engine_mends_enabled()) {
      std::cout << "skipped " << describe(c, seed) << ": pending-engine-mend: " << p->why << "\n";
      continue;
    }
    check(c, seed);
  }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string s = info.param.mode.selection + (info.param.mode.live ? "_live" : "_paper") +
                  (info.param.mode.pending ? "_pending" : "_market") + "_" + name_of(info.param.fault);
  for (auto& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(AllModes, ReconcileSweep, ::testing::ValuesIn(all_cases()), case_name);

TEST_F(Reconcile, RegressionSeeds) {
  for (const auto& r : regressions()) {
    if (pending_mend(r.c, r.seed) && !engine_mends_enabled()) continue;
    SCOPED_TRACE(describe(r.c, r.seed));
    check(r.c, r.seed);
  }
}

}  // namespace
