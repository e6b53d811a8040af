#pragma once
// The broker stand-in that scenarios with live scripts embed, serving TLS with certificates of its
// own. An engine reaches it through env(); what it was sent is read back through server().
#include <map>
#include <string>
#include <vector>

#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace e2e {

class LiveBroker {
 public:
  LiveBroker()
      : server_([this] {
          peers::broker_api::Server::Options o;
          o.pki = peers::broker_api::make_test_pki(pki_dir_.path());
          return o;
        }()) {}

  peers::broker_api::Server& server() { return server_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string ca_file() const { return (pki_dir_.path() / "ca.pem").string(); }

  // The settings that send an engine's broker calls here.
  std::map<std::string, std::string> env() const {
    return {{"BAJAJ_ORDER_HOST", host()}, {"BAJAJ_SCRIP_HOST", host()}, {"BAJAJ_CA_FILE", ca_file()}};
  }

  // The order placements received so far, oldest first.
  std::vector<peers::broker_api::RecordedRequest> placed() const {
    std::vector<peers::broker_api::RecordedRequest> out;
    for (auto& q : server_.requests())
      if (q.method == "POST" && q.target.rfind("/api/orders/regular", 0) == 0) out.push_back(q);
    return out;
  }

  // A user's broker session as the sign-in job stores it, with the address the user's orders
  // leave from.
  static void store_session(core::redis::Pool& r, const std::string& user = "asha") {
    r.set("BS_" + user, "{'SessId': 'tok-" + user + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                            "', 'Secret_key': 'sk-" + user + "', 'IPaddress': '127.0.0.2'}");
  }

 private:
  testing_support::TempDir pki_dir_;  // before server_, which writes its certificates here
  peers::broker_api::Server server_;
};

}  // namespace e2e
