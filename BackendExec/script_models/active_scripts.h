#pragma once
// The launchers' start-up read of their scripts: every document of a collection with
// DeleteSignal false, each handed to the launcher to build its record and place it. The log lines
// are the launchers' own, worded by the noun given ("No active <noun> scripts found in the
// database.", "Skipping <noun> script <id>: <why>").
#include <spdlog/fwd.h>

#include <functional>
#include <string>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace script_models {

struct ActiveScripts {
  std::string collection;   // "NewScalpingScriptDetail", ...
  std::string noun;         // "scalping", "option", "pattern"
  std::string fetching;     // logged first
  std::string loaded;       // logged once every document was handed over
  std::string no_id = "?";  // the id logged for a document without _id
};

enum class ScriptsRead {
  Loaded,  // every document handed over (some may have been skipped)
  None,    // no active script
  Failed,  // the read failed ("Failed to fetch configurations from MongoDB: ..." logged)
};

// Builds and places one record from a document whose ObjectId _id is made its hex text; id is
// that text for the log. An error thrown skips that document (logged), except a
// core::mongo::ConnectionFailure, which fails the whole read: skipping would drop every script
// that follows.
using PlaceScript = std::function<void(const core::Document& sdata, const std::string& id)>;

ScriptsRead read_active_scripts(const core::mongo::Database& db, spdlog::logger& log, const ActiveScripts& what,
                                const PlaceScript& place);

}  // namespace script_models
