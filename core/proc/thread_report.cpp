/*
 * Keeps one status document per thread name in a Mongo collection: a start upserts it, a death
 * updates it in place.
 */
#include "core/proc/thread_report.h"

#include "core/clock/clock.h"

namespace core::proc {
namespace {
core::Value local_now() { return core::Value(core::clock::naive_datetime(core::clock::india_now())); }
}  // namespace

int64_t ThreadReport::clear() { return coll_.delete_many({}); }

void ThreadReport::started(const std::string& name) {
  // $set touches only the named fields, so a restarted thread keeps the EndTime of its earlier
  // death.
  coll_.update_one(
      core::Document{{"ThreadName", name}},
      core::Document{{"$set", core::Document{{"ThreadName", name}, {"Status", "Running"}, {"StartTime", local_now()}}}},
      true);
}

void ThreadReport::died(const std::string& name) {
  coll_.update_one(core::Document{{"ThreadName", name}},
                   core::Document{{"$set", core::Document{{"Status", "Failed"}, {"EndTime", local_now()}}}});
}

}  // namespace core::proc
