/*
 * Stands in for the broker's session and download calls using configured values. One session id,
 * fixed at construction, is what get_session hands out and what the later session checks compare
 * with. get_contract_master copies an exchange's file through a partial file and a rename, so the
 * destination changes in one step. The digest helpers at the end hash a session id twice and put a
 * given token into the JSON login message.
 */
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "DataFeed/noren_broker/broker.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace noren_broker {

LocalBroker::LocalBroker(std::string session_id, std::filesystem::path contract_dir, std::filesystem::path work_dir,
                         bool session_stale)
    : session_id_(std::move(session_id)),
      contract_dir_(std::move(contract_dir)),
      work_dir_(std::move(work_dir)),
      session_stale_(session_stale) {}

LocalBroker LocalBroker::from_settings(std::shared_ptr<spdlog::logger> log) {
  // Contract masters land in the process's working directory. Only the exact text "1" marks the
  // session stale.
  LocalBroker b(store_links::setting("NOREN_SESSION_ID", ""), store_links::setting("NOREN_CONTRACT_DIR", ""), ".",
                store_links::setting("NOREN_SESSION_STALE", "0") == "1");
  b.set_logger(std::move(log));
  return b;
}

core::Document LocalBroker::get_session(const std::string& user, const std::string& api_key) {
  if (session_id_.empty() || user.empty() || api_key.empty())
    return core::Document{{"loginType", nullptr}, {"emsg", "no broker session is configured for this account"}};
  return core::Document{{"stat", "Ok"}, {"loginType", "API"}, {"sessionID", session_id_}};
}

// With session id "S" and no stale flag, "S" gets "Not_Ok" and "T" gets "Ok"; with the flag set,
// both get "Ok".
core::Document LocalBroker::invalid_sess(const std::string&, const std::string& session_id) {
  // "Ok" asks the caller to create the session again.
  bool stale = session_stale_ || session_id != session_id_;
  return core::Document{{"stat", stale ? "Ok" : "Not_Ok"}};
}

core::Document LocalBroker::createSession(const std::string&, const std::string& session_id) {
  if (session_id != session_id_) return core::Document{{"stat", "Not_Ok"}, {"emsg", "unknown session"}};
  return core::Document{{"stat", "Ok"}};
}

void LocalBroker::Aliceblue(const std::string& user_id, const std::string&) { user_ = user_id; }

void LocalBroker::get_contract_master(const std::string& exchange) {
  if (exchange != "NFO" && exchange != "NSE" && exchange != "BFO" && exchange != "MCX" && exchange != "CDS")
    throw std::invalid_argument("no contract master for that exchange");
  // Checked before a path is built, because an empty folder would turn src into a bare "NFO.csv"
  // in the working directory.
  if (contract_dir_.empty()) throw std::runtime_error(kNoContractDir);
  auto src = contract_dir_ / (exchange + ".csv");
  auto dst = work_dir_ / (exchange + ".csv");
  // The process id keeps two processes from writing into each other's partial file.
  auto tmp = work_dir_ / (exchange + ".csv.part" + std::to_string(::getpid()));
  std::ifstream in(src, std::ios::binary);
  if (!in) throw std::runtime_error("contract master " + exchange + ".csv is not available");
  {
    // The inner scope closes the partial file before the rename below, so its buffered bytes are
    // written out first.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!out) {
      std::filesystem::remove(tmp);
      throw std::runtime_error("cannot write the contract master " + exchange + ".csv");
    }
  }
  std::filesystem::rename(tmp, dst);
}

void LocalBroker::mail_thread_start() {
  auto log = log_ ? log_ : spdlog::default_logger();
  log->warn("Feed interrupt alert is due; no alert mail transport is configured.");
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // Each byte gives two digits, high half first: 0xba becomes "b" then "a", so 32 bytes fill the
  // 64 reserved characters.
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The outer digest is taken over the 64 hex characters of the inner one, not over its 32 raw
// bytes.
std::string login_token(std::string_view session_id) { return sha256_hex(sha256_hex(session_id)); }

std::string login_message(const std::string& user, const std::string& token) {
  std::string account = user + "_API";
  core::Document d{{"susertoken", token}, {"t", "c"}, {"actid", account}, {"uid", account}, {"source", "API"}};
  return core::py::json_dumps(core::Value(std::move(d)));
}

}  // namespace noren_broker
