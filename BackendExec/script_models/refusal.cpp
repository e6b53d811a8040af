/*
 * Stops a script through its control key, its document and the panel log, in that order, with no
 * rollback when a later call throws.
 */
#include "BackendExec/script_models/refusal.h"

#include "core/clock/clock.h"
#include "core/py/py.h"

namespace script_models {

void discontinue_on_refusal(const core::mongo::Database& db, core::redis::Pool& r, const std::string& script_key,
                            const std::string& scripts, const core::Document& filter, const core::Value& Username) {
  // Set first, so the engine can still learn of the stop when the database writes fail.
  r.set("DT_" + script_key, kRefusalKeyValue);
  // The result is not examined: a filter that matches no document changes nothing, and the log
  // entry is still written.
  db.collection(scripts).update_one(filter, core::Document{{"$set", core::Document{{"Trading", false}}}});
  db.collection("ClientPanelLog")
      .insert_one(core::Document{{"Username", Username},
                                 {"Activity", "Discontinue Script"},
                                 {"message", script_key},
                                 {"System IP", ""},
                                 {"Time", core::clock::now_datetime_text()},
                                 {"InitiatedBy", "Broker_" + core::py::str(Username)}});
}

}  // namespace script_models
