// option_launcher: the option service.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_launcher/launcher.h"
#include "core/log/log.h"
#include "core/proc/proc.h"
#include "utils/store_links.h"

int main() {
  core::proc::Shutdown::install();
  int status = 0;
  try {
    std::filesystem::path log_dir = store_links::log_dir();
    std::filesystem::create_directories(log_dir);
    auto& db = store_links::Get_Mongo_Conn();
    auto dblp = store_links::Get_Mongo_Conn_Live();
    auto& r = store_links::Get_Redis_Conn();
    auto logger = core::log::launcher_logger("__main__", log_dir / "trade_execution_OU.log");
    // Before the engine makes its logger: its records then go to the service's outputs, under
    // its own name, and it opens no file of its own.
    spdlog::set_default_logger(logger->clone("option_engine"));
    option_engine::load();
    option_launcher::Options opts;
    opts.lock_file = store_links::setting("OPTION_LOCK_FILE", opts.lock_file);
    status = option_launcher::run(db, dblp, r, *logger, opts);
    logger->flush();
  } catch (const std::exception& e) {
    std::cerr << "option_launcher: " << e.what() << std::endl;
    status = 2;
  }
  std::fflush(stdout);
  // The workers are detached and still hold the store clients: leave without tearing them down.
  _exit(status);
}
