#pragma once
// What every service launcher's main does around its service: the shutdown signals installed,
// the log folder made, the store handles taken, the launcher log opened and named the process'
// default, the engine loaded, then the service run and the process left with its status.
#include <spdlog/logger.h>

#include <functional>
#include <optional>
#include <string>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"

namespace service_main {

struct Program {
  std::string name{};         // prefixes an escaped error on standard error ("<name>: <what>")
  std::string logger_name{};  // the launcher log's name in its records
  std::string log_file{};     // in the log folder
  // The default logger, which the engines log through: the launcher log itself when empty, else
  // a clone of it under this name. Set before load_engine, so the engine opens no file of its own.
  std::string default_logger{};
  std::function<void()> load_engine{};  // optional
  bool live_db = true;                  // takes the live database (MONGO_DB_LIVE) before the log
  std::string lock_setting{};           // the setting that names the lock file
  int escaped_status = 2;               // the exit status when an error escapes
};

struct Context {
  core::mongo::Database& db;
  std::optional<core::mongo::Database> live;  // set when Program::live_db
  core::redis::Pool& r;
  spdlog::logger& log;
  std::string lock_setting;

  // The lock file: the lock setting, else fallback.
  std::string lock_file(const std::string& fallback) const;
};

// Runs the service (service returns the exit status) and ends the process with that status, or
// with escaped_status when an error escapes (written to standard error). The process leaves
// through _exit: the workers are detached and still hold the store clients.
[[noreturn]] void run(const Program& program, const std::function<int(Context&)>& service);

// As run, for a launcher whose Options name the lock file: a default Options with the lock file
// from the lock setting (else the Options' own) is handed to service(context, options).
template <class Options, class Service>
[[noreturn]] void run(const Program& program, Service service) {
  run(program, std::function<int(Context&)>([&service](Context& c) {
        Options opts;
        opts.lock_file = c.lock_file(opts.lock_file);
        return service(c, opts);
      }));
}

}  // namespace service_main
