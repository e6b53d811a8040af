/*
 * Reads the active scripts in one find and passes them to the caller's callback one at a time. Two
 * levels of error handling separate a bad document, which costs only itself, from a failed read,
 * which ends the loop and returns Failed.
 */
#include "BackendExec/script_models/active_scripts.h"

#include <spdlog/logger.h>

namespace script_models {

ScriptsRead read_active_scripts(const core::mongo::Database& db, spdlog::logger& log, const ActiveScripts& what,
                                const PlaceScript& place) {
  log.info("{}", what.fetching);
  try {
    auto docs = db.collection(what.collection).find(core::Document{{"DeleteSignal", false}});
    if (docs.empty()) {
      log.warn("No active {} scripts found in the database.", what.noun);
      return ScriptsRead::None;
    }
    for (auto& doc : docs) {
      core::Document sdata = doc;
      std::string id_text = what.no_id;
      if (core::Value* id = sdata.get("_id")) {
        if (id->is_object_id()) *id = core::Value(id->as_object_id().hex());
        // An _id that is neither ObjectId nor text is logged by its type name.
        id_text = id->is_string() ? id->as_string() : std::string(id->type_name());
      }
      try {
        place(sdata, id_text);
      } catch (const core::mongo::ConnectionFailure&) {
        // Caught ahead of the general handler, which would count it as one bad script; the outer
        // catch turns it into Failed.
        throw;
      } catch (const std::exception& e) {
        // One bad script must not stop every user's trading.
        log.error("Skipping {} script {}: {}", what.noun, id_text, e.what());
      }
    }
    log.info("{}", what.loaded);
    return ScriptsRead::Loaded;
  } catch (const std::exception& e) {
    log.error("Failed to fetch configurations from MongoDB: {}", e.what());
    return ScriptsRead::Failed;
  }
}

}  // namespace script_models
