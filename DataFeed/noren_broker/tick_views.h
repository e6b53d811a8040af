#pragma once
// The per-token tick collections and their candle views, as both feeds make them in the live
// database; each feed brings its own collection options and pipelines.
#include <spdlog/logger.h>

#include <string>
#include <utility>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace noren_broker {

struct TickViewOptions {
  core::Document collection_options;                               // the tick collection's create options
  std::vector<std::pair<std::string, core::Array>> pipelines;      // view-name prefix -> pipeline
  spdlog::level::level_enum view_log_level = spdlog::level::info;  // "Created view: <name>"
  // Non-empty: no view is made over an existing time-series collection with another time field
  // (the other feed's ticks), which is logged instead.
  std::string time_field;
};

// Lists the database's collections once, then for each non-empty token in order: creates its
// collection when missing ("Created base collection: <token>") and each missing view
// <prefix><token>; a failed creation is logged ("Error creating base collection <token>: ...",
// "Error creating view <name>: ...") and the rest goes on. Throws when the listing fails.
void create_tick_views(const core::mongo::Database& dblp, const std::vector<std::string>& tokens,
                       const TickViewOptions& options, spdlog::logger& log);

}  // namespace noren_broker
