// The charting views, as the view builder defines them.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "BackendExec/graph_lists/refresh.h"
#include "BackendExec/graph_lists/views.h"
#include "docstore/tests/views/fixture_runner.h"

namespace docstore_fixtures {

void register_views(Registry& registry) {
  static const graph_lists::Pipelines p = graph_lists::build_pipelines();
  registry.add_pipeline("graph_lists.pipeline", [] { return p.pipeline; });
  // The client branch up to its entitlement rows (signal, entitled allotment, active profile),
  // before the user's segment settings are joined.
  registry.add_pipeline("graph_lists.pipeline.entitlement",
                        [] { return core::Array(p.pipeline.begin(), p.pipeline.begin() + 13); });
  registry.add_pipeline("graph_lists.Adminpipeline", [] { return p.Adminpipeline; });
  registry.add_pipeline("graph_lists.final_pipeline", [] { return p.final_pipeline; });
  registry.add_pipeline("graph_lists.TargetSLpipeline", [] { return p.TargetSLpipeline; });
  registry.add_pipeline("graph_lists.ProfileLoss", [] { return p.ProfileLoss; });
  // The three views, replaced as one run of the builder replaces them (its log discarded).
  registry.add_builder("graph_lists.views", [](const core::mongo::Database& db, const core::Document&) {
    static auto quiet =
        std::make_shared<spdlog::logger>("graph_lists_fixtures", std::make_shared<spdlog::sinks::null_sink_mt>());
    graph_lists::refresh_views(db, *quiet, p);
  });
}

}  // namespace docstore_fixtures
