// scalp_launcher: the scalping service.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "BackendExec/scalp_launcher/launcher.h"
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
    auto logger = core::log::launcher_logger("scalp_launcher", log_dir / "trade_execution_SU.log");
    spdlog::set_default_logger(logger);  // engine messages go to the same outputs
    scalp_launcher::Options opts;
    opts.lock_file = store_links::setting("SCALP_LOCK_FILE", opts.lock_file);
    status = scalp_launcher::run(db, dblp, r, *logger, opts);
    logger->flush();
  } catch (const std::exception& e) {
    std::cerr << "scalp_launcher: " << e.what() << std::endl;
    status = 1;
  }
  std::fflush(stdout);
  // Worker threads are detached and still hold the store clients: leave without tearing them down.
  _exit(status);
}
