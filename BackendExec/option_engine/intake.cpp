// New option scripts announced in Redis become records of the loop that owns their group.
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "core/py/py.h"

namespace option_engine {
namespace {
const std::string kScriptColl = "OptionScriptDetail";

bool serves(const RecordList& AObjNO, const core::Value& id) {
  const std::string want = util::text(id);
  for (const auto& rec : AObjNO)
    if (rec && util::text(rec->Dataid) == want) return true;
  return false;
}
}  // namespace

void newscriptinit(const Db& db, Redis& r, RecordList& AObjNO, const std::string& pattern) {
  std::vector<script_models::IntakeKey> taken = script_models::take_intake_keys(r, pattern);
  for (const auto& k : taken) {
    if (k.value) {
      try {
        // Literal dict text only: JSON's true/false/null do not parse, nothing is evaluated.
        core::Value parsed = core::py::parse_literal(*k.value);
        if (!parsed.is_document()) throw std::invalid_argument("the value is not a dictionary");
        const core::Document& doc = parsed.as_document();
        print("ASdic " + core::py::to_literal(parsed));
        const core::Value* id = doc.get("_id");
        print(id ? util::text(*id) : "None");
        if (id && util::truthy(*id)) print("Processing document with ID: " + util::text(*id));
        // The value only announces the script: the stored document is the one traded.
        core::Document sdata = script_models::stored_script(db, kScriptColl, doc);
        const core::Value& sid = *sdata.get("_id");
        if (serves(AObjNO, sid)) {
          print("Script " + util::text(sid) + " of " + k.key + " is already served; no second record");
        } else {
          AObjNO.push_back(std::make_shared<OptionClass>(sdata, db));
          // On the worker's thread: the line tells which worker serves the script now.
          logger().info("Option script {} taken in from {}", util::text(sid), k.key);
        }
      } catch (const core::mongo::ConnectionFailure&) {
        r.set(k.key, *k.value);  // the store is away: the announcement waits for the next pass
        throw;
      } catch (const std::exception& e) {
        // The key is consumed already: a value that cannot become a record is never met again.
        logger().error("Intake key {} dropped: {}", k.key, e.what());
      }
    }
    print("The key '" + k.key + "' " + (k.deleted ? "was deleted." : "does not exist."));
  }
}

}  // namespace option_engine
