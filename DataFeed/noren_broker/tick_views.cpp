/*
 * Makes the missing tick collection and candle views for each token, working from one listing of
 * names that it updates as it creates.
 */
#include "DataFeed/noren_broker/tick_views.h"

#include <set>

#include "DataFeed/noren_broker/tick_store.h"

namespace noren_broker {

void create_tick_views(const core::mongo::Database& dblp, const std::vector<std::string>& tokens,
                       const TickViewOptions& options, spdlog::logger& log) {
  std::vector<std::string> names = dblp.list_collection_names();
  std::set<std::string> existing(names.begin(), names.end());
  for (const std::string& token : tokens) {
    if (token.empty()) continue;
    bool created = false;
    if (!existing.count(token)) {
      try {
        dblp.create_collection(token, options.collection_options);
        log.info("Created base collection: {}", token);
        // Recorded at once, so a token repeated in the list is not created twice.
        existing.insert(token);
        created = true;
      } catch (const std::exception& e) {
        log.error("Error creating base collection {}: {}", token, e.what());
      }
    }
    // The time field needs looking up only for a collection not created here, and only when the
    // options name one.
    bool checked = created || options.time_field.empty();
    for (const auto& [prefix, pipeline] : options.pipelines) {
      std::string view_name = prefix + token;
      // Tested before the lookup, so a token with all its views costs no extra request.
      if (existing.count(view_name)) continue;
      try {
        if (!checked) {
          const std::string tf = time_field_of(dblp, token);
          if (!tf.empty() && tf != options.time_field) {
            log.warn("Left {} alone: its ticks are kept by time field {}, not {}", token, tf, options.time_field);
            // Gives up the token's remaining views too, since they would read the same collection.
            break;
          }
          // Set only after a lookup that succeeded; if it threw, the next missing view tries
          // again.
          checked = true;
        }
        dblp.create_view(view_name, token, pipeline);
        log.log(options.view_log_level, "Created view: {}", view_name);
        existing.insert(view_name);
      } catch (const std::exception& e) {
        log.error("Error creating view {}: {}", view_name, e.what());
      }
    }
  }
}

}  // namespace noren_broker
