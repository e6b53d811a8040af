#pragma once
// Live-mode tests against the broker world of the test program (broker_world.h): WithBroker adds
// the broker stand-in to a store fixture (store_fixture.h); AdapterTest is an engine test on the
// broker adapter's database, and LiveTest one whose broker knows the NFO future 26000.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "BackendExec/script_models/testing/broker_world.h"
#include "BackendExec/script_models/testing/store_fixture.h"
#include "peers/broker_api/broker_api.h"

namespace script_test {

// Base: a StoreTest (or one derived from it) whose docstore is the world's, with its test
// commands on. The broker starts without faults and without recorded requests.
template <typename Base>
class WithBroker : public Base {
 protected:
  template <typename... Args>
  explicit WithBroker(Args&&... args) : Base(std::forward<Args>(args)...) {
    broker().clear_faults();
    broker().clear_requests();
  }

  static peers::broker_api::Server& broker() { return BrokerWorld::get().broker(); }

  // BS_<user>: a BAJAJ session whose token (tok-<user> unless given) names the user's order book
  // at the stand-in.
  void session(const std::string& user = "asha", const std::string& token = "") {
    BrokerWorld::session(this->r_, user, token.empty() ? "tok-" + user : token);
  }
  // The next n placements, after skip let through, are refused (the router asks for one retry:
  // 2 refuse one order).
  static void refuse_orders(int n = 2, int skip = 0) {
    peers::broker_api::FaultSpec f;
    f.fault = peers::broker_api::Fault::Refuse;
    f.count = n;
    f.skip = skip;
    f.message = "RMS: margin exceeds";
    broker().inject(peers::broker_api::Endpoint::Place, f);
  }
  // Requests received whose "METHOD target" begins with prefix ("POST /api/orders/regular").
  static std::vector<peers::broker_api::RecordedRequest> sent(const std::string& prefix) {
    std::vector<peers::broker_api::RecordedRequest> out;
    for (auto& q : broker().requests())
      if ((q.method + " " + q.target).rfind(prefix, 0) == 0) out.push_back(q);
    return out;
  }
  // Regular order placements received.
  static size_t placements() { return sent("POST /api/orders/regular").size(); }
  // The adapter's order records.
  std::vector<core::Document> order_records(const core::Document& filter = {}) const {
    return this->coll("TradeResponse").find(filter);
  }

  // The next `times` commands named cmd fail with a store error (not one a driver retries).
  void fail_store(const std::string& cmd, int times = 1) {
    BrokerWorld::fail_commands(this->client_, core::Array{cmd}, times, 2);
  }
  void fail_store_off() { BrokerWorld::writes_ok(this->client_); }
  // The next command named cmd on collection of this test's database is held up for ms
  // milliseconds.
  void hold_store(const std::string& cmd, const std::string& collection, int ms) {
    BrokerWorld::hold_command(this->client_, cmd, this->db_.name() + "." + collection, ms);
  }
};

// Engine: EngineTest or one derived from it, on the adapter's database of the world's docstore
// (so that the engine and the adapter see the same order records) and on redis_server().
template <typename Engine = EngineTest>
class AdapterTest : public WithBroker<Engine> {
 protected:
  AdapterTest() : WithBroker<Engine>(BrokerWorld::get().store().uri(), BrokerWorld::get().settings().trade_db) {}
};

// The same with the NFO future 26000 (NIFTY26DECFUT) known to the broker.
template <typename Engine = EngineTest>
class LiveTest : public AdapterTest<Engine> {
 protected:
  LiveTest() { this->broker().add_instrument(1, "26000", "NIFTY26DECFUT"); }
};

}  // namespace script_test
