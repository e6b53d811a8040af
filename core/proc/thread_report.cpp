#include "core/proc/thread_report.h"

#include "core/clock/clock.h"

namespace core::proc {
namespace {
core::Value local_now() { return core::Value(core::clock::naive_datetime(core::clock::india_now())); }
}  // namespace

int64_t ThreadReport::clear() { return coll_.delete_many({}); }

void ThreadReport::started(const std::string& name) {
  coll_.update_one(core::Document{{"ThreadName", name}},
                   core::Document{{"$set", core::Document{{"ThreadName", name}, {"Status", "Running"}, {"StartTime", local_now()}}}},
                   true);
}

void ThreadReport::died(const std::string& name) {
  coll_.update_one(core::Document{{"ThreadName", name}},
                   core::Document{{"$set", core::Document{{"Status", "Failed"}, {"EndTime", local_now()}}}});
}

RegistryHooks report_hooks(spdlog::logger& log, ThreadReport& report) {
  return RegistryHooks{[&log, &report](const std::string& name) {
                         log.info("Started thread '{}'.", name);
                         report.started(name);
                       },
                       [&log, &report](const std::string& name) {
                         log.warn("Thread '{}' has terminated unexpectedly. Restarting...", name);
                         report.died(name);
                       },
                       [&log](const std::string& name, const std::string& what) {
                         log.error("Thread {} failed: {}", name, what);
                       }};
}

}  // namespace core::proc
