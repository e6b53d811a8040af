// The NorenWS feed's tick collections and candle views, as the feed itself defines them.
#include "DataFeed/noren_ticks/storage.h"
#include "docstore/tests/views/fixture_runner.h"

namespace docstore_fixtures {

void register_views(Registry& registry) {
  registry.add_collection_options("noren_ticks.tick_collection", [] { return noren_ticks::tick_collection_options(); });
  for (const auto& [prefix, pipeline] : noren_ticks::timeframe_pipelines()) {
    core::Array p = pipeline;
    registry.add_pipeline("noren_ticks." + prefix, [p] { return p; });
  }
  // args {tokens: [...]}: every view of timeframe_pipelines for each token, named as the feed
  // names them (prefix + token, on the token's collection).
  registry.add_builder("noren_ticks.views", [](const core::mongo::Database& db, const core::Document& args) {
    const core::Value* tokens = args.get("tokens");
    if (!tokens || !tokens->is_array()) throw FixtureError("noren_ticks.views needs args {tokens: [...]}");
    for (const core::Value& t : tokens->as_array())
      for (const auto& [prefix, pipeline] : noren_ticks::timeframe_pipelines())
        db.create_view(prefix + t.as_string(), t.as_string(), pipeline);
  });
}

}  // namespace docstore_fixtures
