/*
 * Wraps a service in a fixed start-up sequence with one way out. run takes the stores, opens the
 * log and loads the optional engine, then passes them to the service in a Context made mostly of
 * references. A std::exception from any step inside the try block ends in one handler, which
 * chooses the exit status.
 */
#include "utils/service_main.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "core/log/log.h"
#include "core/proc/proc.h"
#include "utils/store_links.h"

namespace service_main {

std::string Context::lock_file(const std::string& fallback) const {
  return store_links::setting(lock_setting, fallback);
}

void run(const Program& program, const std::function<int(Context&)>& service) {
  core::proc::Shutdown::install();
  int status = 0;
  try {
    std::filesystem::path log_dir = store_links::log_dir();
    std::filesystem::create_directories(log_dir);
    auto& db = store_links::Get_Mongo_Conn();
    std::optional<core::mongo::Database> live;
    if (program.live_db) live = store_links::Get_Mongo_Conn_Live();
    auto& r = store_links::Get_Redis_Conn();
    auto logger = core::log::launcher_logger(program.logger_name, log_dir / program.log_file);
    spdlog::set_default_logger(program.default_logger.empty() ? logger : logger->clone(program.default_logger));
    if (program.load_engine) program.load_engine();
    Context context{db, std::move(live), r, *logger, program.lock_setting};
    status = service(context);
    logger->flush();
  } catch (const std::exception& e) {
    std::cerr << program.name << ": " << e.what() << std::endl;
    status = program.escaped_status;
  }
  // _exit neither flushes stdio buffers nor runs static destructors, so buffered output must be
  // written here.
  std::fflush(stdout);
  _exit(status);
}

}  // namespace service_main
