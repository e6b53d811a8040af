// reversal_launcher: the Golden service.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "BackendExec/reversal_launcher/launcher.h"
#include "BackendExec/reversal_runner/reversal_runner.h"
#include "core/proc/proc.h"
#include "utils/store_links.h"

int main() {
  core::proc::Shutdown::install();
  try {
    // First: the executor sets up the process log ("thread_logs.txt" in the working directory),
    // which stays the service's only log.
    reversal_runner::load();
    std::filesystem::create_directories(store_links::log_dir());
    auto& db = store_links::Get_Mongo_Conn();
    auto dblp = store_links::Get_Mongo_Conn_Live();
    auto& r = store_links::Get_Redis_Conn();
    static reversal_launcher::Service service(
        db, [&db, dblp, &r] { reversal_runner::GoldenAdmin(db, dblp, r); }, reversal_launcher::Options{});
    service.start();
    while (!core::proc::Shutdown::wait_for(std::chrono::hours(1))) {
    }
    // The executor's order step in progress (a placement and its booking) finishes first.
    if (int left = core::proc::drain_in_flight(std::chrono::seconds(10)))
      spdlog::warn("{} steps in progress did not finish within 10 s; exiting all the same.", left);
  } catch (const std::exception& e) {
    std::cerr << "reversal_launcher: " << e.what() << std::endl;
    std::fflush(stdout);
    _exit(1);
  }
  std::fflush(stdout);
  // The executor thread still holds the store clients: leave without tearing them down.
  _exit(0);
}
