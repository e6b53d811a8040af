#pragma once
// The frame every supervised service runs in: one instance per host through the lock file, the
// service's own start-up step, the thread reports cleared, the service's threads and the monitor
// started through the registry with their reports kept, then idle until SIGINT or SIGTERM, and
// then, before it returns, the work in flight let finish (bounded by stop_limit).
#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/mongo/mongo.h"
#include "core/proc/proc.h"
#include "core/proc/thread_report.h"

namespace core::proc {

struct ServiceOptions {
  std::string lock_file;
  std::string report_collection;  // the thread reports
  std::chrono::milliseconds monitor_period{10000};
  std::string running_line;  // logged once every thread has started
  // After the shutdown signal: how long the work in flight (core::proc::InFlight) may take to
  // finish before the process ends all the same.
  std::chrono::milliseconds stop_limit{10000};
};

struct ServiceSteps {
  // After the lock is taken, before the reports are cleared. False ends the start as failed (it
  // has logged why); an error thrown is logged as unhandled. Optional.
  std::function<bool()> prepare;
  // Starts the service's threads through the registry; the monitor is started after them.
  std::function<void(ThreadRegistry&)> start;
};

// Exit statuses of run_service.
inline constexpr int kStopped = 0;          // stopped by a shutdown signal
inline constexpr int kAnotherInstance = 1;  // another process holds the lock
inline constexpr int kFailedStart = 2;      // the lock file unusable, prepare failed, an error escaped

// Takes the lock with the launchers' log lines; returns 0 when it is held, else the exit status.
int take_service_lock(LockFile& lock, const std::string& path, spdlog::logger& log);

// Registry hooks that log each start ("Started thread '<name>'.") and unexpected end and keep the
// thread reports. The report must outlive every thread the registry starts.
RegistryHooks reporting_hooks(spdlog::logger& log, ThreadReport& report);

// After a shutdown signal: waits (up to limit) for the work in flight, saying so in the log.
void finish_in_flight(spdlog::logger& log, std::chrono::milliseconds limit);

// The whole service after the log is set up; returns the exit status. The registry and the
// reports live until the process ends (its threads are detached and never joined); the lock file
// is removed on the way out, "Script finished, lock file removed." logged when it was. Work still
// in flight when stop_limit has passed is logged and left to the recovery of the next start.
int run_service(const core::mongo::Database& db, spdlog::logger& log, const ServiceOptions& opts,
                const ServiceSteps& steps);

}  // namespace core::proc
