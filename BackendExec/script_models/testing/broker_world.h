#pragma once
// What live-mode engine tests share: the broker API stand-in with a throw-away CA, a docstore
// with a user and test commands on (tests fail store writes through the failCommand fail point),
// a redis-server, and the settings that point the order router, the broker adapter and
// store_links at them. One world per test program: the adapter binds its store once per process.
//
// The adapter writes its order records (TradeResponse) into the trade database the settings name
// (kDb unless an engine's tests name their own), so a live test works in that database, where the
// engine and the adapter see the same records.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace script_test {

class BrokerWorld {
 public:
  static constexpr const char* kDb = "engine_live";

  // What one test program's world names: its databases (MONGO_DB_LIVE is left unset when
  // live_db is empty) and the docstore's flags.
  struct Settings {
    std::string trade_db = kDb;
    std::string pattern_db = "engine_pattern";
    std::string live_db;
    std::vector<std::string> store_flags = {"--enable-test-commands"};
    bool operator==(const Settings&) const = default;
  };

  // The world of this test program, made on first use and kept until it exits: with the default
  // settings, unless an earlier get(settings) made it.
  static BrokerWorld& get() {
    std::lock_guard lock(mutex());
    if (!slot()) slot() = new BrokerWorld(Settings{});
    return *slot();
  }
  // The same, made with `settings` on first use. The settings become the process's environment,
  // so a program has one world: asking for other settings than the world's throws.
  static BrokerWorld& get(const Settings& settings) {
    std::lock_guard lock(mutex());
    if (!slot()) slot() = new BrokerWorld(settings);
    if (slot()->settings_ != settings) throw std::logic_error("this test program's broker world has other settings");
    return *slot();
  }

  peers::broker_api::Server& broker() { return broker_; }
  testing_support::DocstoreServer& store() { return store_; }
  testing_support::RedisServer& redis() { return redis_; }
  const Settings& settings() const { return settings_; }

  // BS_<user>: a BAJAJ session whose token names the user's order book at the stand-in; address,
  // when given, is its 'IPaddress'.
  static void session(core::redis::Pool& r, const std::string& user = "asha", const std::string& token = "tok-asha",
                      const std::string& address = "") {
    r.set("BS_" + user, "{'SessId': '" + token + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                            "', 'Secret_key': 'sk-" + user + "'" +
                            (address.empty() ? "" : ", 'IPaddress': '" + address + "'") + "}");
  }

  // The given store commands fail `times` times from now with error_code; ns ("<db>.<collection>")
  // narrows them to one collection.
  static void fail_commands(const core::mongo::Client& client, const core::Array& commands, int times,
                            int32_t error_code, const std::string& ns = "") {
    core::Document data{{"failCommands", commands}, {"errorCode", error_code}};
    if (!ns.empty()) data.append("namespace", ns);
    client.database("admin").run_command(core::Document{
        {"configureFailPoint", "failCommand"}, {"mode", core::Document{{"times", int32_t{times}}}}, {"data", data}});
  }
  // Store writes of the given commands ("insert", "update", "delete") fail `times` times from
  // now with a retryable error; ns narrows them to one collection.
  static void fail_writes(const core::mongo::Client& client, const core::Array& commands, int times,
                          const std::string& ns = "") {
    fail_commands(client, commands, times, 91, ns);
  }
  // The next command named cmd on the collection ns is held up for ms milliseconds.
  static void hold_command(const core::mongo::Client& client, const std::string& cmd, const std::string& ns, int ms) {
    client.database("admin").run_command(core::Document{{"configureFailPoint", "failCommand"},
                                                        {"mode", core::Document{{"times", int32_t{1}}}},
                                                        {"data", core::Document{{"failCommands", core::Array{cmd}},
                                                                                {"namespace", ns},
                                                                                {"blockConnection", true},
                                                                                {"blockTimeMS", int32_t{ms}}}}});
  }
  static void writes_ok(const core::mongo::Client& client) {
    client.database("admin").run_command(core::Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }

 private:
  explicit BrokerWorld(Settings settings) : settings_(std::move(settings)) {
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("MONGO_PORT", std::to_string(store_.port()).c_str(), 1);
    setenv("MONGO_USERNAME", "engine", 1);
    setenv("MONGO_PASSWORD", "engine-pw", 1);
    setenv("MONGO_DB_TRADE", settings_.trade_db.c_str(), 1);
    setenv("MONGO_DB_PATTERN", settings_.pattern_db.c_str(), 1);
    if (!settings_.live_db.empty()) setenv("MONGO_DB_LIVE", settings_.live_db.c_str(), 1);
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
  // Never freed: the servers outlive every static of the program that may still reach them.
  static BrokerWorld*& slot() {
    static BrokerWorld* w = nullptr;
    return w;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }

  Settings settings_;
  testing_support::TempDir dir_;
  peers::broker_api::Pki pki_ = peers::broker_api::make_test_pki(dir_.path() / "pki");
  peers::broker_api::Server broker_{[this] {
    peers::broker_api::Server::Options o;
    o.pki = pki_;
    return o;
  }()};
  testing_support::DocstoreServer store_{
      testing_support::DocstoreServer::Options{{{"engine", "engine-pw"}}, settings_.store_flags}};
  testing_support::RedisServer redis_;
};

}  // namespace script_test
