// New option scripts announced in Redis become records of the loop that owns their group.
#include <map>
#include <mutex>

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

// Announcements put back because their script could not be built yet, by key and value, with the
// time of the first failure. Process-wide: the six workers take in their own keys.
class Retries {
 public:
  // Whether the announcement may wait for another pass; logs its first failure and its drop.
  bool again(const std::string& key, const std::string& value, const std::string& why) {
    std::lock_guard<std::mutex> l(mu_);
    const double now = script_models::wall_seconds();
    auto [it, first] = since_.emplace(key + "\n" + value, now);
    if (first) logger().warn("Intake key {} kept for a later pass: {}", key, why);
    if (now - it->second < kWaitSeconds) return true;
    since_.erase(it);
    logger().error("Intake key {} dropped after {} s of failures: {}", key, static_cast<int>(kWaitSeconds), why);
    return false;
  }
  void done(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> l(mu_);
    since_.erase(key + "\n" + value);
  }

 private:
  static constexpr double kWaitSeconds = 300;
  std::mutex mu_;
  std::map<std::string, double> since_;
};
Retries& retries() {
  static Retries r;
  return r;
}

}  // namespace

void newscriptinit(const Db& db, Redis& r, RecordList& AObjNO, const std::string& pattern) {
  std::vector<script_models::IntakeKey> taken = script_models::take_intake_keys(r, pattern);
  for (const auto& k : taken) {
    if (k.value) {
      // Only a failure that may pass on a later pass puts the announcement back (the store failing,
      // its document or its user's profile not written yet), up to a bound; a value that can never
      // become a record (not literal dict text, another user, a deleted script, a setting the
      // record cannot take) is logged by key name and dropped at once.
      auto keep = [&](const std::string& why) {
        if (retries().again(k.key, *k.value, why)) r.set(k.key, *k.value);
      };
      auto take = [&] {
        // Literal dict text only: JSON's true/false/null do not parse, nothing is evaluated.
        core::Value parsed = core::py::parse_literal(*k.value);
        if (!parsed.is_document()) throw std::invalid_argument("the value is not a dictionary");
        const core::Document& doc = parsed.as_document();
        print("ASdic " + core::py::to_literal(parsed));
        const core::Value* id = doc.get("_id");
        print(id ? util::text(*id) : "None");
        if (id && util::truthy(*id)) print("Processing document with ID: " + util::text(*id));
        // The value only announces the script: the stored document is the one traded.
        core::Document sdata;
        try {
          sdata = script_models::stored_script(db, kScriptColl, doc);
        } catch (const script_models::ScriptNotFound& e) {
          if (e.deleted) throw;
          keep(e.what());
          return;
        }
        const core::Value& sid = *sdata.get("_id");
        if (serves(AObjNO, sid)) {
          print("Script " + util::text(sid) + " of " + k.key + " is already served; no second record");
        } else {
          AObjNO.push_back(std::make_shared<OptionClass>(sdata, db));
          // On the worker's thread: the line tells which worker serves the script now.
          logger().info("Option script {} taken in from {}", util::text(sid), k.key);
        }
        retries().done(k.key, *k.value);
      };
      try {
        take();
      } catch (const core::mongo::ConnectionFailure&) {
        r.set(k.key, *k.value);  // the store is away: the announcement waits for the next pass
        throw;
      } catch (const core::mongo::Error& e) {
        keep(e.what());
      } catch (const script_models::NotYetStored& e) {
        keep(e.what());
      } catch (const std::exception& e) {
        // The key is consumed already: a value that cannot become a record is never met again.
        retries().done(k.key, *k.value);
        logger().error("Intake key {} dropped: {}", k.key, e.what());
      }
    }
    print("The key '" + k.key + "' " + (k.deleted ? "was deleted." : "does not exist."));
  }
}

}  // namespace option_engine
