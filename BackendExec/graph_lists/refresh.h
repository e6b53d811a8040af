#pragma once
// One refresh run of the charting views: replaces the three views in their order and logs the
// run's start and end lines around the lines of each replacement.
#include <spdlog/logger.h>

#include "BackendExec/graph_lists/views.h"
#include "core/mongo/mongo.h"

namespace graph_lists {

// Logs "🚀 Starting graph_lists refresh (manual mode)...", replaces ChartingTradesView,
// ChartingTargetSLView and ChartingPnlReport (view_refresh::create_view), then logs
// "🎉 All views refreshed successfully!". The first failing replacement throws; the views after
// it keep their old definitions and the final line is not logged.
void refresh_views(const core::mongo::Database& db, spdlog::logger& log, const Pipelines& pipelines);

}  // namespace graph_lists
