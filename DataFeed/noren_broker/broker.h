#pragma once
// The broker layer of the AliceBlue side, shared by the market-data feed (noren_ticks) and the
// contract-master job (contract_fetch): the broker's session calls and SDK download behind one
// interface, our own implementation of it for a deployment whose broker is the project's
// stand-in, the contract-master files and collections, and the websocket login token.
//
// Nothing here writes a session id, API key or token to a log line or an error text.
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "core/value/value.h"

namespace noren_broker {

// The broker session calls, the mail sender and the SDK's contract-master download.
class Broker {
 public:
  virtual ~Broker() = default;
  // {"stat", "loginType", "sessionID"} on success; {"loginType": null, "emsg": ...} when refused.
  virtual core::Document get_session(const std::string& user, const std::string& api_key) = 0;
  // {"stat": "Ok"}: the session must be created again.
  virtual core::Document invalid_sess(const std::string& user, const std::string& session_id) = 0;
  // {"stat": "Ok"}: usable again under the same id.
  virtual core::Document createSession(const std::string& user, const std::string& session_id) = 0;
  // Builds the SDK client for the admin account.
  virtual void Aliceblue(const std::string& user_id, const std::string& api_key) = 0;
  // Leaves the segment's current contract master as "<exchange>.csv" in the working directory,
  // or throws.
  virtual void get_contract_master(const std::string& exchange) = 0;
  // Starts the alert mail sender in the background; returns at once.
  virtual void mail_thread_start() = 0;
};

// What get_contract_master says when no contract folder is set.
inline constexpr const char* kNoContractDir =
    "no contract-master folder is set: set NOREN_CONTRACT_DIR to the folder that holds the broker's <EXCH>.csv files";

// Our own layer for the session calls and the download, for a broker that is the stand-in:
//   - the session id is the setting NOREN_SESSION_ID (the one the NorenWS stand-in accepts);
//     without it the login is refused;
//   - NOREN_SESSION_STALE=1 makes invalid_sess answer "Ok" (the session is to be created again),
//     so that both ends of the session check run;
//   - contract masters are copied from a folder of "<EXCH>.csv" files (NOREN_CONTRACT_DIR) into
//     the working directory, replacing the older file in one rename; with no folder set nothing
//     is copied (kNoContractDir is thrown), so no master is ever filled from data nobody chose;
//   - the alert mail sender only logs that an alert is due: no mail transport is configured.
class LocalBroker : public Broker {
 public:
  // session_id empty: logins are refused. contract_dir empty: no contract master is downloaded.
  // work_dir: where get_contract_master leaves its files.
  LocalBroker(std::string session_id, std::filesystem::path contract_dir, std::filesystem::path work_dir = ".",
              bool session_stale = false);
  // From the settings (store_links::setting). log: where the alert line goes (the default logger
  // when null).
  static LocalBroker from_settings(std::shared_ptr<spdlog::logger> log = nullptr);

  core::Document get_session(const std::string& user, const std::string& api_key) override;
  core::Document invalid_sess(const std::string& user, const std::string& session_id) override;
  core::Document createSession(const std::string& user, const std::string& session_id) override;
  void Aliceblue(const std::string& user_id, const std::string& api_key) override;
  void get_contract_master(const std::string& exchange) override;
  void mail_thread_start() override;

  void set_logger(std::shared_ptr<spdlog::logger> log) { log_ = std::move(log); }
  bool has_contract_dir() const { return !contract_dir_.empty(); }

 private:
  std::string session_id_;
  std::filesystem::path contract_dir_;
  std::filesystem::path work_dir_;
  bool session_stale_ = false;
  std::string user_;
  std::shared_ptr<spdlog::logger> log_;
};

// The hex SHA-256 of bytes, and the websocket login token (the hex SHA-256 of the hex SHA-256
// of the session id).
std::string sha256_hex(std::string_view bytes);
std::string login_token(std::string_view session_id);
// The login frame: {"susertoken": token, "t": "c", "actid": "<user>_API", "uid": "<user>_API",
// "source": "API"}, with ", " and ": " between members and non-ASCII escaped.
std::string login_message(const std::string& user, const std::string& token);

}  // namespace noren_broker
