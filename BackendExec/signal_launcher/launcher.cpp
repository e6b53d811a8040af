#include "BackendExec/signal_launcher/launcher.h"

#include "core/proc/service.h"

namespace signal_launcher {

int run(const signal_runner::Db& db, signal_runner::Redis& r, spdlog::logger& log, const Options& opts) {
  core::proc::ServiceSteps steps;
  // Claims held twice on an old store would be acted on twice: refuse to start on them, and find
  // an unreachable store here rather than in a thread restarted every period.
  steps.prepare = [&] {
    signal_runner::prepare_store(db);
    return true;
  };
  steps.start = [&](core::proc::ThreadRegistry& registry) {
    signal_runner::Db admin_db = db;
    registry.start("ChartingAdmin", [admin_db, &r] { signal_runner::ChartingAdmin(admin_db, r); });
  };
  return core::proc::run_service(
      db, log,
      {opts.lock_file, opts.report_collection, opts.monitor_period,
       "All ChartingPlatform threads started. Application is running. Press Ctrl+C to exit."},
      steps);
}

}  // namespace signal_launcher
