#pragma once
// Our own layer for the broker's session calls and contract-master download (the outside
// module's get_session / invalid_sess / createSession / mail_thread and the SDK's
// get_contract_master), for a deployment whose broker is the project's stand-in:
//   - the session id is the setting NOREN_SESSION_ID (the one the NorenWS stand-in accepts);
//     without it the login is refused;
//   - contract masters are copied from a folder of "<EXCH>.csv" files (NOREN_CONTRACT_DIR,
//     default: the stand-in's generated data beside the program in the build tree) into the
//     working directory, replacing the older file in one rename;
//   - the alert mail sender only logs that an alert is due: no mail transport is configured.
#include <filesystem>
#include <string>

#include "DataFeed/noren_ticks/feed.h"

namespace noren_ticks {

class LocalBroker : public Broker {
 public:
  // session_id empty: logins are refused. work_dir: where get_contract_master leaves its files.
  LocalBroker(std::string session_id, std::filesystem::path contract_dir, std::filesystem::path work_dir = ".");
  // From the settings (store_links::setting).
  static LocalBroker from_settings();

  core::Document get_session(const std::string& user, const std::string& api_key) override;
  core::Document invalid_sess(const std::string& user, const std::string& session_id) override;
  core::Document createSession(const std::string& user, const std::string& session_id) override;
  void Aliceblue(const std::string& user_id, const std::string& api_key) override;
  void get_contract_master(const std::string& exchange) override;
  void mail_thread_start() override;

 private:
  std::string session_id_;
  std::filesystem::path contract_dir_;
  std::filesystem::path work_dir_;
  std::string user_;
};

}  // namespace noren_ticks
