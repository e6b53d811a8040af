/*
 * Runs the charting service from taking its lock to its exit status. The lock is taken before any
 * store access, so a refused instance leaves the database alone. Then the store is prepared, old
 * thread reports are cleared, and ChartingAdmin runs on a registry thread while the calling thread
 * waits for shutdown. A std::exception after the lock is taken sets status 2 and still falls
 * through to the release.
 */
#include "BackendExec/signal_launcher/launcher.h"

#include <memory>

#include "core/proc/proc.h"
#include "core/proc/thread_report.h"

namespace signal_launcher {

int run(const signal_runner::Db& db, signal_runner::Redis& r, spdlog::logger& log, const Options& opts) {
  core::proc::LockFile lock;
  try {
    auto got = lock.acquire(opts.lock_file);
    if (got == core::proc::LockFile::Result::HeldByOther) {
      log.error("Lock file {} exists. Another instance may be running. Exiting.", opts.lock_file);
      return 1;
    }
    if (got == core::proc::LockFile::Result::Unsafe) {
      log.critical("Lock file {} is not a regular file of this user; refusing to use it. Exiting.", opts.lock_file);
      return 2;
    }
  } catch (const std::exception& e) {
    log.critical("Could not take the lock file {}: {}", opts.lock_file, e.what());
    return 2;
  }
  // Kept alive for the detached threads until the process exits.
  static std::unique_ptr<core::proc::ThreadReport> report_holder;
  static std::unique_ptr<core::proc::ThreadRegistry> registry;
  int status = 0;
  try {
    // Claims held twice on an old store would be acted on twice: refuse to start on them, and
    // find an unreachable store here rather than in a thread restarted every period.
    signal_runner::prepare_store(db);
    report_holder = std::make_unique<core::proc::ThreadReport>(db.collection(opts.report_collection));
    core::proc::ThreadReport& report = *report_holder;
    // Old reports that cannot be cleared are only logged; the service starts all the same.
    try {
      log.info("Cleared {} old thread reports from MongoDB.", report.clear());
    } catch (const std::exception& e) {
      log.error("Could not clear thread reports: {}", e.what());
    }
    registry = std::make_unique<core::proc::ThreadRegistry>(core::proc::report_hooks(log, report));
    signal_runner::Db admin_db = db;
    // The database handle is copied into the thread, but r is held by reference, so the caller's
    // pool must outlive the thread.
    registry->start("ChartingAdmin", [admin_db, &r] { signal_runner::ChartingAdmin(admin_db, r); });
    registry->start_monitor(opts.monitor_period);
    log.info("All ChartingPlatform threads started. Application is running. Press Ctrl+C to exit.");
    // The hour is only a wake-up interval: a false return waits again, and a shutdown request ends
    // the loop.
    while (!core::proc::Shutdown::wait_for(std::chrono::seconds(3600))) {
    }
    log.info("Shutdown signal received. Exiting.");
  } catch (const std::exception& e) {
    log.critical("An unhandled exception occurred in the main block: {}", e.what());
    status = 2;
  }
  if (lock.release()) log.info("Script finished, lock file removed.");
  return status;
}

}  // namespace signal_launcher
