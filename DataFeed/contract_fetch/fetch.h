#pragma once
// contract_fetch: the run-once job that opens the admin's broker API session, records it in
// AdminBrokerSession, refreshes the five contract masters Raroduviru_<EXCH> from "<EXCH>.csv" in
// the working directory, and, when it downloaded any file, checks the session with one login on
// the market-data websocket.
//
// One thread. Progress lines go to `out`, their parts joined by one space; segment errors to the
// error log. The session id and the API key never reach either: of the broker's answers only
// "stat", "loginType" and "emsg" are printed.
//
// A segment is reloaded when its file is missing or not of today (downloaded again), and also
// when its file is fresh but the collection is missing or holds another number of rows than the
// file (a rerun repairs a failed load). A segment that fails is logged and the others go on; the
// run then ends with status 1. A store that cannot be reached, or a failure outside the segment
// loop, throws.
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <spdlog/logger.h>

#include "DataFeed/noren_broker/broker.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/ws/ws.h"

namespace contract_fetch {

struct Deps {
  core::mongo::Database db;  // the trade database
  noren_broker::Broker& broker;
  std::ostream& out;
  std::shared_ptr<spdlog::logger> err;
  std::function<core::clock::TimePoint()> now;
  std::filesystem::path work_dir = ".";
  // wss://<host>/NorenWS/ and the TLS settings of the session check.
  std::string ws_url{};
  core::ws::Options ws_options{};
};

// The whole run; returns the exit status.
int run(Deps& d);

// The refresh of every segment: whether a file was downloaded, and whether a segment failed.
struct Refresh {
  bool files_downloaded = false;
  bool failed = false;
};
Refresh refresh_masters(Deps& d);

// The session check on the websocket, from the session answer; returns the exit status.
// Throws std::runtime_error where the answer or the session calls are unusable.
int session_check(Deps& d, const core::Document& response, const std::string& user);

// The members of a broker answer that may be shown: "stat", "loginType" and "emsg".
core::Document shown(const core::Document& answer);

}  // namespace contract_fetch
