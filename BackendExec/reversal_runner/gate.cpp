// Loading the executor, the market gate and the broker session.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/script_models/broker_session.h"
#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/proc/proc.h"
#include "utils/store_links.h"

namespace reversal_runner {

namespace {
std::once_flag g_loaded;
Db* g_db = nullptr;  // set once under g_loaded; the process-wide handle of store_links

// The mutex keeps a text and its newline together when several threads print, and the flush makes
// each line visible at once.
void write_stdout(const std::string& s) {
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

void load() {
  // If the set-up throws, call_once leaves the flag unset and the next caller runs it again.
  std::call_once(g_loaded, [] {
    store_links::init();
    // Only the first set-up of the process log counts: a launcher that configured its own
    // log before loading the executor keeps it.
    auto def = spdlog::default_logger();
    // spdlog's built-in default logger has an empty name, so a named one was installed by the
    // launcher.
    if (!def || def->name().empty()) {
      auto logger = core::log::module_logger("reversal_runner", std::filesystem::current_path() / kLogFile);
      spdlog::set_default_logger(logger);
    }
    g_db = &store_links::Get_Mongo_Conn();
  });
}

Db& module_db() {
  // Has to come first, as g_db is null until load() has run.
  load();
  return *g_db;
}

// orders is built from the members db and r, because the parameter db_ has already been moved
// from; both must therefore be declared ahead of orders in the class.
Context::Context(Db db_, Redis& r_)
    : db(std::move(db_)),
      r(r_),
      orders(std::make_shared<script_models::OrderStep>(db, r, kOrderEngine)),
      print(write_stdout),
      log_error([](const std::string& s) { spdlog::default_logger()->error(s); }),
      pause([](std::chrono::milliseconds d) { return core::proc::Shutdown::wait_for(d); }) {}

bool opentotrade(Redis& r) {
  if (!r.exists(kMarketFlag)) return false;
  // Times are compared as text, which is right only while both sides share one zero-padded form.
  // Both bounds are exclusive.
  const std::string now = core::clock::now_clock_text();
  return now > kGateOpensAfter && now < kGateClosesAt;
}

bool BrokerSession::usable() const {
  if (!SessId.is_string()) return false;
  const std::string& s = SessId.as_string();
  // An error text is a string as well, so it has to be ruled out by its content.
  return !s.empty() && s.find("Error: ") == std::string::npos;
}

BrokerSession Broradisdata(Context& ctx, const Row& ObjNO) {
  const std::string key = "BS_" + rows::text_field(ObjNO, "Username");
  ctx.print("utkey:  " + key);
  BrokerSession s;
  auto read = script_models::read_broker_session(ctx.r, key);
  // A session that cannot be read gives a default-built result, not an exception.
  if (!read) return s;
  s.SessId = read->SessId;
  s.BName = read->BName;
  s.User_Id = read->User_Id;
  s.Secret_key = read->Secret_key;
  s.IPaddress = read->IPaddress;
  return s;
}

}  // namespace reversal_runner
