// pattern_launcher: the pattern service.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "BackendExec/pattern_launcher/launcher.h"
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
    auto logger = core::log::launcher_logger("pattern_launcher", log_dir / "trade_execution_PU.log");
    // Set before the engine loads, so that its records go to these outputs, not its own file.
    spdlog::set_default_logger(logger);
    pattern_engine::load();
    pattern_launcher::Options opts;
    opts.lock_file = store_links::setting("PATTERN_LOCK_FILE", opts.lock_file);
    status = pattern_launcher::run(db, dblp, r, *logger, opts);
    logger->flush();
  } catch (const std::exception& e) {
    std::cerr << "pattern_launcher: " << e.what() << std::endl;
    status = 2;
  }
  std::fflush(stdout);
  // Worker threads are detached and still hold the store clients: leave without tearing them down.
  _exit(status);
}
