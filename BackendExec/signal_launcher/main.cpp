// signal_launcher: the charting service.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "BackendExec/signal_launcher/launcher.h"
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
    auto& r = store_links::Get_Redis_Conn();
    auto logger = core::log::launcher_logger("__main__", log_dir / "charting_platform.log");
    // The executor's records go to the same outputs under its own name.
    auto runner = logger->clone("signal_runner");
    spdlog::set_default_logger(runner);
    signal_launcher::Options opts;
    opts.lock_file = store_links::setting("CHARTING_LOCK_FILE", opts.lock_file);
    status = signal_launcher::run(db, r, *logger, opts);
    logger->flush();
  } catch (const std::exception& e) {
    std::cerr << "signal_launcher: " << e.what() << std::endl;
    status = 2;
  }
  std::fflush(stdout);
  // The worker threads are detached and still hold the store clients: leave without tearing them down.
  _exit(status);
}
