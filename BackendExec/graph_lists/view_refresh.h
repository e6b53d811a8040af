#pragma once
// Replacing a view of a database, for the run-once view builders. A replacement is a drop
// followed by a create, so readers find the view empty (not missing their old rows) for that
// moment; nothing here locks readers out or makes the two steps atomic.
#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace view_refresh {

// The view builders' log: INFO and above to standard error, one line per record:
// "2026-12-28 09:20:00,123 - <message>" (India wall time with milliseconds). Registered under
// name; a second call with the same name returns the logger made first.
std::shared_ptr<spdlog::logger> builder_logger(const std::string& name);

// Drops whatever bears view_name in db (a view, or a collection with its documents; a name that
// does not exist is no error), then creates view_name as a view on source_collection with
// pipeline (the create command with viewOn and pipeline only). Logs, at INFO:
//   "🔄 Dropping old <view_name>..."   before the drop
//   "🔄 Creating <view_name>..."       before the create
//   "✅ <view_name> created in <s> seconds"   s: seconds from before the drop, "%.2f"
// Catches nothing: a failing drop or create throws the store's error and logs no third line;
// after a refused create no view of that name exists.
void create_view(const core::mongo::Database& db, spdlog::logger& log, const std::string& view_name,
                 const std::string& source_collection, const core::Array& pipeline);

}  // namespace view_refresh
