/*
 * Provides the feed's Broker from settings and local files. The configured session id decides
 * every session answer: get_session returns it, and the two checks compare the caller's id with
 * it. Contract masters are copied from a folder, either the configured one or one found from the
 * program's own location, into the working directory. The alert call only writes a warning to the
 * feed's log.
 */
#include "DataFeed/noren_ticks/broker_local.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "utils/store_links.h"

namespace noren_ticks {

namespace {
std::filesystem::path default_contract_dir() {
  std::error_code ec;
  // The link names the running program, so the default does not depend on the directory it was
  // started from; if it cannot be read, a relative path is used.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "peers/noren_ws/data";
  // <root>/DataFeed/noren_ticks/noren_ticks -> <root>/peers/noren_ws/data
  return exe.parent_path().parent_path().parent_path() / "peers" / "noren_ws" / "data";
}
}  // namespace

LocalBroker::LocalBroker(std::string session_id, std::filesystem::path contract_dir, std::filesystem::path work_dir)
    : session_id_(std::move(session_id)), contract_dir_(std::move(contract_dir)), work_dir_(std::move(work_dir)) {}

LocalBroker LocalBroker::from_settings() {
  std::string dir = store_links::setting("NOREN_CONTRACT_DIR", "");
  // An unset or empty folder setting falls back to the default folder; work_dir keeps its default,
  // the working directory.
  return LocalBroker(store_links::setting("NOREN_SESSION_ID", ""),
                     dir.empty() ? default_contract_dir() : std::filesystem::path(dir));
}

core::Document LocalBroker::get_session(const std::string& user, const std::string& api_key) {
  // The refusal has no "stat" and no "sessionID", only a null loginType and the message.
  if (session_id_.empty() || user.empty() || api_key.empty())
    return core::Document{{"loginType", nullptr}, {"emsg", "no broker session is configured for this account"}};
  return core::Document{{"stat", "Ok"}, {"sessionID", session_id_}};
}

core::Document LocalBroker::invalid_sess(const std::string&, const std::string& session_id) {
  // "Ok" asks the caller to create the session again.
  return core::Document{{"stat", session_id == session_id_ ? "Not_Ok" : "Ok"}};
}

core::Document LocalBroker::createSession(const std::string&, const std::string& session_id) {
  if (session_id != session_id_) return core::Document{{"stat", "Not_Ok"}, {"emsg", "unknown session"}};
  return core::Document{{"stat", "Ok"}};
}

void LocalBroker::Aliceblue(const std::string& user_id, const std::string&) { user_ = user_id; }

void LocalBroker::get_contract_master(const std::string& exchange) {
  // Only these five names can become part of the file names below.
  if (exchange != "NFO" && exchange != "NSE" && exchange != "BFO" && exchange != "MCX" && exchange != "CDS")
    throw std::invalid_argument("no contract master for that exchange");
  auto src = contract_dir_ / (exchange + ".csv");
  auto dst = work_dir_ / (exchange + ".csv");
  // Kept in the destination's own folder, so the rename need not cross file systems.
  auto tmp = work_dir_ / (exchange + ".csv.part" + std::to_string(::getpid()));
  std::ifstream in(src, std::ios::binary);
  if (!in) throw std::runtime_error("contract master " + exchange + ".csv is not available");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // A failed copy removes its partial file and throws before the rename, leaving an earlier
    // master as it was.
    if (!out) {
      std::filesystem::remove(tmp);
      throw std::runtime_error("cannot write the contract master " + exchange + ".csv");
    }
  }
  std::filesystem::rename(tmp, dst);
}

void LocalBroker::mail_thread_start() {
  feed_logger()->warn("Feed interrupt alert is due; no alert mail transport is configured.");
}

}  // namespace noren_ticks
