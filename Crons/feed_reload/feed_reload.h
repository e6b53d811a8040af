#pragma once
// Reload of a market-data feed process under PM2, a health check of that same process, and one
// job status row with the outcome. Both PM2 commands go to the same daemon: as root they run
// directly, otherwise both through sudo. Commands are run without a shell, name as one argument.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/mongo/mongo.h"

namespace feed_reload {

inline constexpr std::string_view kCron = "PM2 Reload";

struct CommandResult {
  int exit_status = -1;  // 128 + signal when the command was killed
  std::string out;
  std::string err;
};

// Runs argv (argv[0] looked up on PATH) without a shell and waits for it, capturing standard
// output and standard error apart. Throws std::system_error when it cannot be started.
CommandResult run_command(const std::vector<std::string>& argv);

// {"pm2"} for root, {"sudo", "pm2"} for anyone else.
std::vector<std::string> pm2_command();

// Whether PM2's JSON process list (`pm2 jlist`) shows the named process online: at least one
// entry of that name, and every entry of that name with pm2_env.status "online". Output that is
// not such a list counts as not online.
bool process_online(std::string_view jlist_output, std::string_view name);

struct Deps {
  std::vector<std::string> pm2 = pm2_command();
  // The trade database for the status row.
  std::function<core::mongo::Database&()> database;
};

// The whole job for one PM2 process name: reload, check, record, summary line on `out`.
// Throws when a command cannot be started or its output is not UTF-8 (no row is written then).
void reload_and_check_pm2(std::string_view process_name, const Deps& deps, std::ostream& out);

// The program's main for one process name: logs to standard error, the trade database from
// store_links; 0 after any verdict, 1 when the job could not run.
int run_program(std::string_view process_name);

}  // namespace feed_reload
