/*
 * Passes each definition built from the given pipelines to create_view in turn and catches
 * nothing, so the closing line means that every replacement returned.
 */
#include "BackendExec/graph_lists/refresh.h"

#include "BackendExec/graph_lists/view_refresh.h"

namespace graph_lists {

void refresh_views(const core::mongo::Database& db, spdlog::logger& log, const Pipelines& pipelines) {
  log.info("🚀 Starting graph_lists refresh (manual mode)...");
  for (const ViewDefinition& v : view_definitions(pipelines))
    view_refresh::create_view(db, log, v.view_name, v.source_collection, v.pipeline);
  log.info("🎉 All views refreshed successfully!");
}

}  // namespace graph_lists
