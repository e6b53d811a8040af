/*
 * Runs a service from taking its lock to removing it and turns each outcome into an exit status.
 * The lock comes first, so a second instance is turned away before prepare or the reports are
 * touched. The service's threads are started next and the monitor after them, and the calling
 * thread then sleeps until a shutdown is requested. Detached threads may outlast the call, so the
 * registry and reports they use are handed to a list that is never freed.
 */
#include "core/proc/service.h"

#include <memory>
#include <mutex>
#include <vector>

namespace core::proc {

int take_service_lock(LockFile& lock, const std::string& path, spdlog::logger& log) {
  try {
    switch (lock.acquire(path)) {
      case LockFile::Result::Acquired:
        return 0;
      case LockFile::Result::HeldByOther:
        log.error("Lock file {} exists. Another instance may be running. Exiting.", path);
        return kAnotherInstance;
      case LockFile::Result::Unsafe:
        log.critical("Lock file {} is not a regular file of this user; refusing to use it. Exiting.", path);
        return kFailedStart;
    }
  } catch (const std::exception& e) {
    log.critical("Could not take the lock file {}: {}", path, e.what());
  }
  // Reached only after an exception from acquire(), such as a folder that does not exist.
  return kFailedStart;
}

// The hooks hold references, so the logger as well as the report must outlive the threads.
RegistryHooks reporting_hooks(spdlog::logger& log, ThreadReport& report) {
  return RegistryHooks{
      [&log, &report](const std::string& name) {
        log.info("Started thread '{}'.", name);
        report.started(name);
      },
      [&log, &report](const std::string& name) {
        log.warn("Thread '{}' has terminated unexpectedly. Restarting...", name);
        report.died(name);
      },
      [&log](const std::string& name, const std::string& what) { log.error("Thread {} failed: {}", name, what); }};
}

void finish_in_flight(spdlog::logger& log, std::chrono::milliseconds limit) {
  if (in_flight() == 0) return;
  log.info("Waiting up to {} ms for {} steps in progress to finish.", limit.count(), in_flight());
  // A nonzero result is the number of pieces still open when the limit passed.
  if (int left = drain_in_flight(limit))
    log.warn("{} steps in progress did not finish within {} ms; exiting all the same.", left, limit.count());
  else log.info("Every step in progress has finished.");
}

namespace {
// What the detached threads of a run hold on to; kept until the process ends.
struct Running {
  // The hooks inside the registry refer to the report. Members are destroyed in reverse order, so
  // the registry would go first.
  std::unique_ptr<ThreadReport> report;
  std::unique_ptr<ThreadRegistry> registry;
};
void keep(std::shared_ptr<Running> r) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<Running>>* kept = new std::vector<std::shared_ptr<Running>>();  // never destroyed
  std::lock_guard<std::mutex> l(mu);
  kept->push_back(std::move(r));
}
}  // namespace

int run_service(const core::mongo::Database& db, spdlog::logger& log, const ServiceOptions& opts,
                const ServiceSteps& steps) {
  LockFile lock;
  if (int refused = take_service_lock(lock, opts.lock_file, log)) return refused;
  int status = kStopped;
  try {
    if (steps.prepare && !steps.prepare()) {
      status = kFailedStart;
    } else {
      auto run = std::make_shared<Running>();
      // Kept before any thread exists. If start throws halfway, the threads already running still
      // have their registry and report.
      keep(run);
      run->report = std::make_unique<ThreadReport>(db.collection(opts.report_collection));
      // Old reports that cannot be cleared are logged but do not stop the service from starting.
      try {
        log.info("Cleared {} old thread reports from MongoDB.", run->report->clear());
      } catch (const std::exception& e) {
        log.error("Could not clear thread reports: {}", e.what());
      }
      run->registry = std::make_unique<ThreadRegistry>(reporting_hooks(log, *run->report));
      if (steps.start) steps.start(*run->registry);
      run->registry->start_monitor(opts.monitor_period);
      log.info("{}", opts.running_line);
      // The hour is only the length of one sleep; a shutdown request ends the wait at once.
      while (!Shutdown::wait_for(std::chrono::seconds(3600))) {
      }
      log.info("Shutdown signal received. Exiting.");
      finish_in_flight(log, opts.stop_limit);
    }
  } catch (const std::exception& e) {
    log.critical("An unhandled exception occurred in the main block: {}", e.what());
    status = kFailedStart;
  }
  // Reached after a normal stop, a refused prepare and a caught exception alike. The line is
  // logged only if the file was still ours and was removed.
  if (lock.release()) log.info("Script finished, lock file removed.");
  return status;
}

}  // namespace core::proc
