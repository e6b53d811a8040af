#pragma once
// The thread-report records every service launcher keeps, one document per thread name:
// {ThreadName, Status "Running"/"Failed", StartTime, EndTime}, times being the India wall-clock
// reading stored as a date without conversion to UTC.
#include <string>

#include <spdlog/logger.h>

#include "core/mongo/mongo.h"
#include "core/proc/proc.h"

namespace core::proc {

class ThreadReport {
 public:
  explicit ThreadReport(core::mongo::Collection coll) : coll_(std::move(coll)) {}
  // Deletes every record; returns how many there were.
  int64_t clear();
  // Upserts {ThreadName, Status "Running", StartTime now}; other fields stay.
  void started(const std::string& name);
  // Sets Status "Failed" and EndTime now on the existing record (no insert).
  void died(const std::string& name);

 private:
  core::mongo::Collection coll_;
};

// The registry hooks of a launcher: "Started thread '<name>'." and the start record, the warning
// "Thread '<name>' has terminated unexpectedly. Restarting..." and the death record, and an error
// line for a thread's uncaught error. Both must outlive the registry.
RegistryHooks report_hooks(spdlog::logger& log, ThreadReport& report);

}  // namespace core::proc
