#pragma once
// What live-mode engine tests share: the broker API stand-in with a throw-away CA, a docstore
// with a user and test commands on (tests fail store writes through the failCommand fail point),
// a redis-server, and the settings that point the order router, the broker adapter and
// store_links at them. One world per test program: the adapter binds its store once per process.
//
// The adapter writes its order records (TradeResponse) into the database named by kDb, so a
// live test works in that database, where the engine and the adapter see the same records.
#include <cstdlib>
#include <string>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace script_test {

class BrokerWorld {
 public:
  static constexpr const char* kDb = "engine_live";

  // The world of this test program, made on first use and kept until it exits.
  static BrokerWorld& get() {
    static auto* w = new BrokerWorld();
    return *w;
  }

  peers::broker_api::Server& broker() { return broker_; }
  testing_support::DocstoreServer& store() { return store_; }
  testing_support::RedisServer& redis() { return redis_; }

  // BS_<user>: a BAJAJ session whose token names the user's order book at the stand-in.
  static void session(core::redis::Pool& r, const std::string& user = "asha", const std::string& token = "tok-asha") {
    r.set("BS_" + user, "{'SessId': '" + token + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user + "', 'Secret_key': 'sk-" +
                            user + "'}");
  }

  // Store writes of the given commands ("insert", "update", "delete") fail `times` times from
  // now with a retryable error; ns ("<db>.<collection>") narrows them to one collection.
  static void fail_writes(const core::mongo::Client& client, const core::Array& commands, int times,
                          const std::string& ns = "") {
    core::Document data{{"failCommands", commands}, {"errorCode", int32_t{91}}};
    if (!ns.empty()) data.append("namespace", ns);
    client.database("admin").run_command(core::Document{{"configureFailPoint", "failCommand"},
                                                        {"mode", core::Document{{"times", int32_t{times}}}},
                                                        {"data", data}});
  }
  static void writes_ok(const core::mongo::Client& client) {
    client.database("admin").run_command(core::Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }

 private:
  BrokerWorld() {
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("MONGO_PORT", std::to_string(store_.port()).c_str(), 1);
    setenv("MONGO_USERNAME", "engine", 1);
    setenv("MONGO_PASSWORD", "engine-pw", 1);
    setenv("MONGO_DB_TRADE", kDb, 1);
    setenv("MONGO_DB_PATTERN", "engine_pattern", 1);
    const std::string redis_port = std::to_string(redis_.port());
    setenv("REDIS_HOST_LOCAL", "127.0.0.1", 1);
    setenv("REDIS_PORT_LOCAL", redis_port.c_str(), 1);
    setenv("REDIS_HOST_REMOTE", "127.0.0.1", 1);
    setenv("REDIS_PORT_REMOTE", redis_port.c_str(), 1);
    const std::string host = "127.0.0.1:" + std::to_string(broker_.port());
    setenv("BAJAJ_ORDER_HOST", host.c_str(), 1);
    setenv("BAJAJ_SCRIP_HOST", host.c_str(), 1);
    setenv("BAJAJ_CA_FILE", pki_.ca_cert.c_str(), 1);
    setenv("BROKER_PROBE_ADDRESS", "127.0.0.1", 1);
  }

  testing_support::TempDir dir_;
  peers::broker_api::Pki pki_ = peers::broker_api::make_test_pki(dir_.path() / "pki");
  peers::broker_api::Server broker_{[this] {
    peers::broker_api::Server::Options o;
    o.pki = pki_;
    return o;
  }()};
  testing_support::DocstoreServer store_{
      testing_support::DocstoreServer::Options{{{"engine", "engine-pw"}}, {"--enable-test-commands"}}};
  testing_support::RedisServer redis_;
};

}  // namespace script_test
