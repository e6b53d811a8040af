#pragma once
// What every engine does when the broker refuses an order of a script that still trades: the
// script is discontinued as the front end would discontinue it. Three separate writes, in this
// order: the key DT_<script key> = "{'Trading': False}" (no expiry; the engine's control-key
// reader consumes it), Trading false in the script's document (one document, no upsert), and a
// "Discontinue Script" entry in ClientPanelLog. What was written stays when a later write fails;
// store errors reach the caller.
#include <string>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_models {

inline constexpr const char* kRefusalKeyValue = "{'Trading': False}";

// script_key: the script's identity parts joined by "_" (the suffix of its control keys); filter:
// the script's own document in `scripts` (its identity fields and DeleteSignal false). The entry
// reads {Username, Activity, message: script_key, "System IP": "", Time (India, "%Y.%m.%d
// %H:%M:%S"), InitiatedBy: "Broker_" + str(Username)}.
void discontinue_on_refusal(const core::mongo::Database& db, core::redis::Pool& r, const std::string& script_key,
                            const std::string& scripts, const core::Document& filter, const core::Value& Username);

}  // namespace script_models
