#pragma once
// The reconciliation harness: an engine's scripts run on seeded random price paths against the
// broker stand-in (which fills what the price crosses), with seeded faults at the broker's calls
// and at the store's writes, and restarts of the engine. At the end of each run, for the user of
// the run:
//   - the book's open quantity per contract equals the stand-in's net filled position (live);
//   - no intent was placed twice (at most one standing order per intent), and every order the
//     broker holds has an order record;
//   - nothing sent twice: no intent's order sent twice over the whole run, across passes and
//     restarts (orders told apart by the intent their order record names), and no order without
//     an intent sent twice in one pass (told apart by its body);
//   - the broker's resting orders (open, nothing filled) per contract are those the book holds
//     as resting (live);
//   - the engine's open counters equal its open rows (the engine checks its own);
//   - a paper script sent nothing.
// A failing run names its case and seed; the seeds that once failed join the engine's table of
// regressions.
//
// The broker's order book lags its gateway, as real ones do: each order shows in the book's
// answers only after a seeded delay of up to Options::listing_delay on the harness clock.
//
// Faults, one seeded fault on about a third of the passes:
//   Refuse       a refusal of a placement, a cancel or an order-book read
//   LostAnswer   a placement the broker took, whose answer never came
//   Dropped      a connection dropped before a placement, cancel or order-book read was taken
//   LostCancel   a cancel that acted, whose answer never came
//   StoreWrite   one to four failed writes in a row (insert, update or delete) of the engine's
//                bookings, its intents or the adapter's order records (docstore's failCommand
//                fail point): more than a writer's own retries ride out
//   Restart      every write of the engine's bookings failing for a pass, and then the engine
//                restarted: records and order steps built again from the store, as a restarted
//                process builds them (between the broker's acceptance and the booking)
//   StoreRead    a placement whose answer is lost, and at the start of the next pass one or two
//                failed reads of the order records (TradeResponse): that pass's settle cannot
//                read what it settles by
//   Kill         the process killed inside the order step, between the broker taking an order
//                and its booking: no order record is completed by its answer for a pass (every
//                update of TradeResponse fails), and then the engine restarted
// The last few passes run without faults, so that what waits for a settle is settled.
//
// Adding an engine's table (one test file, e.g. option_engine/reconcile_test.cpp):
//   1. Derive from reconcile::Engine: start() stores the run's scripts for its mode and builds
//      the records; pass() runs one worker pass of them as the engine's loop does (its order
//      settle first); restart() drops every record and order step and builds them again from
//      the store; book() sums the open rows per contract token (buy positive, sell negative);
//      counter_mismatches() compares the records' counters with their open rows;
//      booking_namespaces() names the collections its bookings write.
//      An engine that draws from the run's seed itself takes it in seed(); one that counts more
//      than the harness does (kills) names it in tally(), for the failure line.
//   2. List its cases (a mode text, live or paper, a fault) and its regression seeds.
//   3. Register them as tests with RECONCILE_TABLE (reconcile_table.h), or run them through
//      reconcile::Harness::check() from a test of its own.
// Settings: RECONCILE_SEEDS=<n> seeds per case (default 3); RECONCILE_SEED=<seed> one seed;
// RECONCILE_TRACE=1 prints each pass, and each run checked through Harness::check().
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BackendExec/script_models/order_step.h"
#include "BackendExec/script_models/testing/broker_world.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/py/py.h"
#include "core/redis/redis.h"

namespace reconcile {

enum class Fault { None, Refuse, LostAnswer, Dropped, LostCancel, StoreWrite, Restart, StoreRead, Kill };

inline const char* name_of(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::Refuse:
      return "refuse";
    case Fault::LostAnswer:
      return "lost_answer";
    case Fault::Dropped:
      return "dropped";
    case Fault::LostCancel:
      return "lost_cancel";
    case Fault::StoreWrite:
      return "store_write";
    case Fault::Restart:
      return "restart";
    case Fault::StoreRead:
      return "store_read";
    case Fault::Kill:
      return "kill";
  }
  return "?";
}

// The faults of a live case, and of a paper one (no broker call to disturb).
inline std::vector<Fault> live_faults() {
  return {Fault::None,       Fault::Refuse,  Fault::LostAnswer, Fault::Dropped, Fault::LostCancel,
          Fault::StoreWrite, Fault::Restart, Fault::StoreRead,  Fault::Kill};
}
inline std::vector<Fault> paper_faults() { return {Fault::None, Fault::StoreWrite}; }

struct Case {
  std::string mode;  // the engine's own words for what the scripts do ("Fixed Target pending")
  bool live = true;
  Fault fault = Fault::None;
};

// Every mode, paper and then live, under the faults of each.
inline std::vector<Case> cases(const std::vector<std::string>& modes) {
  std::vector<Case> out;
  for (const auto& mode : modes)
    for (bool live : {false, true})
      for (Fault f : live ? live_faults() : paper_faults()) out.push_back({mode, live, f});
  return out;
}

inline std::string describe(const Case& c, uint32_t seed) {
  std::ostringstream s;
  s << "seed=" << seed << " mode='" << c.mode << "' " << (c.live ? "live" : "paper") << " fault=" << name_of(c.fault);
  return s.str();
}
inline void PrintTo(const Case& c, std::ostream* os) { *os << describe(c, 0).substr(7); }

// A case as a test name part.
inline std::string case_name(const Case& c) {
  std::string s = c.mode + (c.live ? "_live_" : "_paper_") + name_of(c.fault);
  for (auto& ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return s;
}

struct Regression {
  uint32_t seed;
  Case c;
};

// A contract the run trades: its token at the broker and in LivePrice, its start price.
struct Contract {
  std::string token;    // text, as the stand-in and the order bodies carry it
  int exchange_id = 1;  // of the stand-in's instrument lookup
  std::string name;     // its full name at the broker
  double start = 100.0;
};

// What an engine gives the harness (see the header's opening).
class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::vector<Contract> contracts() const = 0;
  virtual void start(const Case& c) = 0;
  virtual void pass() = 0;
  virtual void restart() = 0;
  virtual std::map<std::string, long long> book() = 0;
  virtual std::vector<std::string> counter_mismatches() = 0;
  virtual std::vector<std::string> booking_namespaces() const = 0;
  // The orders the book holds as resting at the broker (open, nothing filled yet), per contract
  // token; an engine whose orders never rest holds none.
  virtual std::map<std::string, long long> resting() { return {}; }
  // The run's seed, given before start().
  virtual void seed(uint32_t) {}
  // What else the run went through, for its failure line ("3 kills"); empty for nothing.
  virtual std::string tally() const { return ""; }
};

struct Options {
  int passes = 30;       // passes with faults
  int quiet_passes = 3;  // then passes without, so that what waits is settled
  double fault_rate = 0.35;
  std::chrono::seconds pass_gap{31};               // clock time between passes (past the 30 s status polls)
  std::string user_token = "tok-asha";             // the run's user at the stand-in
  std::chrono::milliseconds listing_delay{20000};  // the most an order waits to show in the book
};

struct Result {
  std::vector<std::string> mismatches;
  int faults = 0;
  int restarts = 0;
  int orders = 0;
};

class Harness {
 public:
  // db: the world's trade database (BrokerWorld::kDb); r: the engine's Redis; clock: the test's.
  Harness(core::mongo::Database db, core::redis::Pool& r, core::clock::ScopedTestClock& clock, Options opts = {})
      : db_(std::move(db)), r_(r), clock_(clock), opts_(opts) {}

  Result run(Engine& engine, const Case& c, uint32_t seed, core::clock::TimePoint start) {
    Result out;
    auto& broker = script_test::BrokerWorld::get().broker();
    db_.drop();
    r_.flushdb();
    broker.reset();
    script_test::BrokerWorld::writes_ok(db_.client());
    clock_.set(start);
    script_test::BrokerWorld::session(r_);
    std::mt19937 rng(seed);
    read_fault_next_ = false;
    if (opts_.listing_delay.count() > 0) {
      // Its own draws, so that a seed's prices and faults stay what they were.
      auto lag = std::make_shared<std::mt19937>(seed ^ 0x9e3779b9u);
      const auto most = opts_.listing_delay.count();
      broker.set_listing_delay(
          [lag, most] { return std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, most)(*lag)); },
          [] { return core::clock::now(); });
    }
    std::uniform_int_distribution<int> step(-8, 8);
    std::bernoulli_distribution fault_now(opts_.fault_rate);
    const auto contracts = engine.contracts();
    std::map<std::string, double> price;
    for (const auto& k : contracts) {
      broker.add_instrument(k.exchange_id, k.token, k.name);
      price[k.token] = k.start;
      set_price(k.token, k.start);
    }
    db_.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
    engine.seed(seed);
    engine.start(c);

    const bool trace = std::getenv("RECONCILE_TRACE") != nullptr;
    std::map<std::string, std::string> sent;  // intent -> its first order, over the whole run
    for (int i = 0; i < opts_.passes + opts_.quiet_passes; ++i) {
      const bool quiet = i >= opts_.passes;
      if (i == opts_.passes) broker.clear_faults();
      for (auto& [token, p] : price) {
        p = std::max(50.0, core::py::round_to_tick(p + step(rng) * 0.05, 0.05));
        set_price(token, p);
      }
      clock_.advance(opts_.pass_gap);
      const size_t before = broker.order_book(opts_.user_token).size();
      const bool reads_fail = read_fault_next_;
      if (read_fault_next_) {
        read_fault_next_ = false;
        script_test::BrokerWorld::fail_commands(db_.client(), core::Array{"find"}, 1 + pick_(rng, 2), 1,
                                                db_.name() + ".TradeResponse");
      }
      Fault armed = Fault::None;
      // Armed last, so that it hits the pass's own calls and writes.
      if (!quiet && c.fault != Fault::None && fault_now(rng)) {
        armed = c.fault;
        inject(engine, armed, rng);
        ++out.faults;
      }
      try {
        engine.pass();
      } catch (const std::exception& e) {
        // A worker logs a failing pass and goes on with its next one.
        if (trace) std::cerr << "pass " << i + 1 << " failed: " << e.what() << "\n";
      }
      if (armed != Fault::None || reads_fail) script_test::BrokerWorld::writes_ok(db_.client());
      if (armed == Fault::Restart || armed == Fault::Kill) {
        engine.restart();
        ++out.restarts;
      }
      if (trace) {
        std::cerr << "pass " << i + 1;
        for (const auto& [token, p] : price)
          std::cerr << " " << token << "@" << p << " book=" << engine.book()[token]
                    << " broker=" << broker.position(opts_.user_token, token);
        std::cerr << " orders=" << broker.order_book(opts_.user_token).size() << "\n";
      }
      auto book = broker.order_book(opts_.user_token);
      const auto intent_of = book.size() > before ? order_intents() : std::map<std::string, std::string>{};
      std::map<std::string, int> seen;
      for (size_t k = before; k < book.size(); ++k) {
        // One intent, one order, over the whole run: two intents may send equal orders (two rows
        // that reach their levels together); an order no record ties to an intent counts by its
        // body, within its pass.
        auto it = intent_of.find(order_id(book[k]));
        if (it != intent_of.end()) {
          auto [first, fresh] = sent.emplace(it->second, order_id(book[k]));
          if (!fresh)
            out.mismatches.push_back("pass " + std::to_string(i + 1) + ": intent " + it->second +
                                     " sent again (first as order " + first->second + "): " + book[k].dump());
        } else if (++seen["body " + body_key(book[k])] == 2) {
          out.mismatches.push_back("pass " + std::to_string(i + 1) + ": one order placed twice: " + book[k].dump());
        }
      }
    }
    broker.clear_faults();
    if (trace)
      for (const auto& o : broker.order_book(opts_.user_token))
        std::cerr << o.value("rms_order_id", "") << " " << o.value("buy_sell", "") << " " << o.value("order_type", "")
                  << " " << o["qty"].dump() << "@" << o["limit_price"].dump() << " " << o.value("order_status", "")
                  << "\n";

    out.orders = static_cast<int>(broker.order_book(opts_.user_token).size());
    auto held = engine.book();
    if (c.live) {
      for (const auto& k : contracts) {
        const long long at_broker = broker.position(opts_.user_token, k.token);
        if (held[k.token] != at_broker)
          out.mismatches.push_back("contract " + k.token + ": book holds " + std::to_string(held[k.token]) +
                                   ", broker holds " + std::to_string(at_broker));
      }
      for (auto& m : intent_mismatches()) out.mismatches.push_back(std::move(m));
      for (auto& m : resting_mismatches(engine.resting())) out.mismatches.push_back(std::move(m));
    } else if (out.orders != 0) {
      out.mismatches.push_back("a paper script sent " + std::to_string(out.orders) + " orders");
    }
    for (auto& m : engine.counter_mismatches()) out.mismatches.push_back(std::move(m));
    return out;
  }

  // Runs and reports a failure naming the case and seed (RECONCILE_TRACE: every run).
  void check(Engine& engine, const Case& c, uint32_t seed, core::clock::TimePoint start) {
    Result r = run(engine, c, seed, start);
    const std::string tally = engine.tally();
    std::ostringstream line;
    line << describe(c, seed) << " (" << r.faults << " faults, " << r.restarts << " restarts, "
         << (tally.empty() ? "" : tally + ", ") << r.orders << " orders)";
    if (std::getenv("RECONCILE_TRACE")) std::cerr << "run " << line.str() << "\n";
    if (r.mismatches.empty()) return;
    std::string all;
    for (const auto& m : r.mismatches) all += "\n  " + m;
    ADD_FAILURE() << line.str() << ":" << all;
  }

  // The seeds of a case: RECONCILE_SEED, else RECONCILE_SEEDS of them (default 3).
  static std::vector<uint32_t> seeds() {
    if (const char* one = std::getenv("RECONCILE_SEED")) return {static_cast<uint32_t>(std::strtoul(one, nullptr, 10))};
    const char* v = std::getenv("RECONCILE_SEEDS");
    int n = v ? std::atoi(v) : 3;
    std::vector<uint32_t> out;
    for (int s = 1; s <= std::max(1, n); ++s) out.push_back(static_cast<uint32_t>(s * 7919 + 13));
    return out;
  }

 private:
  void set_price(const std::string& token, double p) {
    script_test::BrokerWorld::get().broker().set_price(token, p);
    db_.collection("LivePrice")
        .update_one(
            core::Document{{"_id", static_cast<int32_t>(std::stol(token))}},
            core::Document{{"$set", core::Document{{"Price", p}, {"BidPrice", p - 0.05}, {"AskPrice", p + 0.05}}}},
            true);
  }

  // One seeded fault of the class, on the next few broker calls or store writes.
  void inject(Engine& engine, Fault f, std::mt19937& rng) {
    namespace api = peers::broker_api;
    auto pick = [&](int n) { return pick_(rng, n); };
    api::FaultSpec s;
    s.skip = pick(3);
    s.stall = std::chrono::milliseconds(0);
    api::Endpoint where = api::Endpoint::Place;
    const api::Endpoint calls[] = {api::Endpoint::Place, api::Endpoint::Cancel, api::Endpoint::OrderBook};
    switch (f) {
      case Fault::Refuse:
        s.fault = api::Fault::Refuse;
        where = calls[pick(3)];
        break;
      case Fault::LostAnswer:
        s.fault = api::Fault::LoseAnswer;
        break;
      case Fault::Dropped:
        s.fault = api::Fault::Drop;
        where = calls[pick(3)];
        break;
      case Fault::LostCancel:
        s.fault = api::Fault::LoseAnswer;
        where = api::Endpoint::Cancel;
        break;
      case Fault::StoreWrite: {
        std::vector<std::string> ns = engine.booking_namespaces();
        ns.push_back(db_.name() + "." + script_models::kIntentCollection);
        ns.push_back(db_.name() + ".TradeResponse");
        // Up to four in a row: more than a writer's own retries can ride out.
        const char* cmds[] = {"insert", "update", "delete"};
        script_test::BrokerWorld::fail_writes(db_.client(), core::Array{cmds[pick(3)]}, 1 + pick(4),
                                              ns[pick(static_cast<int>(ns.size()))]);
        return;
      }
      case Fault::StoreRead:
        // A lost answer now; the next pass's settle then finds the order records unreadable.
        s.fault = api::Fault::LoseAnswer;
        read_fault_next_ = true;
        break;
      case Fault::Kill:
        // No answer reaches its order record: each order sent stays "Unknown" with its intent and
        // no booking, as a process killed once the broker took it leaves it.
        script_test::BrokerWorld::fail_writes(db_.client(), core::Array{"update"}, 1000, db_.name() + ".TradeResponse");
        return;
      case Fault::Restart: {
        // Every booking write of the pass fails; the process then ends before it could retry.
        std::vector<std::string> ns = engine.booking_namespaces();
        script_test::BrokerWorld::fail_writes(db_.client(), core::Array{"insert", "update"}, 1000,
                                              ns[pick(static_cast<int>(ns.size()))]);
        return;
      }
      case Fault::None:
        return;
    }
    script_test::BrokerWorld::get().broker().inject(where, s);
  }

  // One order's body: legs of one pass on different contracts are different orders.
  static std::string body_key(const nlohmann::json& o) {
    return o.value("exchange", "") + "|" + o.value("instrument", "") + "|" + o.value("order_type", "") + "|" +
           o.value("buy_sell", "") + "|" + o["qty"].dump() + "|" + o["limit_price"].dump() + "|" + o["sl_price"].dump();
  }

  // The broker's order id an order record names, as text ("" when none).
  static std::string record_order_id(const core::Document& rec) {
    const core::Value* resp = rec.get("Response");
    if (!resp || !resp->is_string()) return "";
    try {
      auto j = nlohmann::json::parse(resp->as_string());
      if (j.contains("data") && j["data"].is_object() && j["data"].contains("rms_order_id")) {
        const auto& id = j["data"]["rms_order_id"];
        return id.is_string() ? id.get<std::string>() : id.dump();
      }
    } catch (const std::exception&) {
    }
    return "";
  }

  static std::string order_id(const nlohmann::json& o) {
    return o["rms_order_id"].is_string() ? o["rms_order_id"].get<std::string>() : o["rms_order_id"].dump();
  }

  // The intent each order record names, by the broker's order id.
  std::map<std::string, std::string> order_intents() {
    std::map<std::string, std::string> out;
    for (const auto& rec : db_.collection("TradeResponse").find()) {
      const core::Value* intent = rec.get(script_models::kIntentField);
      std::string id = record_order_id(rec);
      if (intent && !intent->is_null() && !id.empty()) out[id] = core::py::str(*intent);
    }
    return out;
  }

  // The broker's resting orders (open, nothing filled) per contract against the book's.
  std::vector<std::string> resting_mismatches(const std::map<std::string, long long>& held) {
    std::map<std::string, long long> at_broker;
    for (const auto& o : script_test::BrokerWorld::get().broker().order_book(opts_.user_token)) {
      std::string status = o.value("order_status", "");
      for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const bool open = status == "open - pending" || status == "trigger pending" || status == "open";
      if (open && o.value("filled_qty", 0) == 0) ++at_broker[o.value("instrument", "")];
    }
    std::vector<std::string> out;
    std::set<std::string> tokens;
    for (const auto& [k, n] : at_broker) tokens.insert(k);
    for (const auto& [k, n] : held) tokens.insert(k);
    for (const auto& k : tokens) {
      const long long b = at_broker.count(k) ? at_broker.at(k) : 0, h = held.count(k) ? held.at(k) : 0;
      if (b != h)
        out.push_back("contract " + k + ": book holds " + std::to_string(h) + " resting orders, broker holds " +
                      std::to_string(b));
    }
    return out;
  }

  // No intent with two standing orders; no order at the broker without an order record.
  std::vector<std::string> intent_mismatches() {
    std::vector<std::string> out;
    std::map<std::string, int> standing;  // per intent
    std::set<std::string> recorded;
    for (const auto& rec : db_.collection("TradeResponse").find()) {
      std::string id = record_order_id(rec);
      if (!id.empty()) recorded.insert(id);
      const core::Value* state = rec.get("Order");
      const core::Value* intent = rec.get(script_models::kIntentField);
      if (!intent || !state || !state->is_string()) continue;
      if ((state->as_string() == "Open" || state->as_string() == "Close") && ++standing[core::py::str(*intent)] == 2)
        out.push_back("intent " + core::py::str(*intent) + " placed twice");
    }
    for (const auto& o : script_test::BrokerWorld::get().broker().order_book(opts_.user_token)) {
      const std::string status = o.value("order_status", "");
      if (status == "Rejected" || status == "failed") continue;
      const std::string id = order_id(o);
      if (!recorded.count(id)) out.push_back("order " + id + " at the broker has no order record");
    }
    return out;
  }

  static int pick_(std::mt19937& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  core::mongo::Database db_;
  core::redis::Pool& r_;
  core::clock::ScopedTestClock& clock_;
  Options opts_;
  bool read_fault_next_ = false;  // a StoreRead fault's reads, armed at the next pass's start
};

}  // namespace reconcile
