// New pattern scripts announced in Redis become records of the loop that owns their family.
#include <algorithm>
#include <cctype>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
#include "core/py/py.h"

namespace pattern_engine {

using core::Document;
using core::Value;

std::vector<std::string> get_keys_using_scan(Redis& r, const std::string& pattern, int64_t count) {
  return r.scan(pattern, count);
}

namespace {

constexpr size_t kBatch = 100;
const std::string kLabel = "[CandlestickPattern] ";

bool utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// What became of one key of a batch.
enum class Outcome { Taken, Dropped, Kept };

// A value that can never become a record: logged, and its key deleted.
struct Unusable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

Value parse(const std::string& key, const std::string& data) {
  try {
    return core::py::parse_literal(data);
  } catch (const core::py::ParseError&) {
  }
  try {
    return core::py::json_loads(data);
  } catch (const core::py::ParseError&) {
  }
  print(kLabel + "Both parsing methods failed for key: " + key);
  print("  Data preview: " + core::py::repr(Value(data.substr(0, 200))));
  throw Unusable("neither literal dict text nor JSON");
}

// The announced document with its identity checked; "_id" as text, as the launcher hands it on.
Document checked(const Value& v) {
  if (!v.is_document()) throw Unusable("the value is not a document");
  Document d = v.as_document();
  for (const char* f : {"Username", "TradePattern", "Pattern", "TimeFrame", "Symbol"}) {
    const Value* x = d.get(f);
    if (!x) throw Unusable(std::string("no \"") + f + "\"");
    if (!x->is_string() || x->as_string().empty()) throw Unusable(std::string("\"") + f + "\" is not text");
  }
  const Value* token = d.get("Token");
  if (!token) throw Unusable("no \"Token\"");
  if (!script_models::token_integer(*token)) throw Unusable("\"Token\" is not a whole number");
  const Value* id = d.get("_id");
  if (!id) throw Unusable("no \"_id\": the script's keys could not be named");
  std::string hex;
  if (id->is_object_id()) hex = id->as_object_id().hex();
  else if (id->is_string()) hex = id->as_string();
  else if (id->is_document() && id->as_document().get("$oid") && id->as_document().at("$oid").is_string())
    hex = id->as_document().at("$oid").as_string();
  if (hex.size() != 24 || !core::ObjectId::is_hex(hex)) throw Unusable("\"_id\" is not an object id");
  d.set("_id", Value(hex));
  return d;
}

bool holds(const RecordList& list, const std::string& id) {
  for (const auto& rec : list)
    if (rec && rec->Dataid.is_string() && rec->Dataid.as_string() == id) return true;
  return false;
}

Outcome take(const Db& db, RecordList& list, RecordList& built, const std::string& key, const std::string& data) {
  try {
    if (blank(data)) {
      print(kLabel + "Empty data for key: " + key);
      throw Unusable("empty value");
    }
    Document d = checked(parse(key, data));
    const std::string id = d.at("_id").as_string();
    print(kLabel + "Processing document ID: " + id);
    if (holds(list, id) || holds(built, id)) {
      print(kLabel + "Script " + id + " of " + key + " is already served; no second record");
      return Outcome::Dropped;
    }
    // The value only announces the script: the stored document of that user is the one traded.
    Document sdata;
    try {
      sdata = script_models::stored_script(db, "PatternScriptDetail", d);
    } catch (const std::invalid_argument& e) {
      throw Unusable(e.what());
    }
    built.push_back(std::make_shared<PatternObj>(checked(Value(sdata)), db));
    return Outcome::Taken;
  } catch (const Unusable& e) {
    logger().error("Intake key {} dropped: {}", key, e.what());
    return Outcome::Dropped;
  } catch (const core::mongo::Error& e) {
    // The store is away or failed: the announcement waits for the next pass.
    logger().error("Intake key {} kept for the next pass: {}", key, e.what());
    return Outcome::Kept;
  } catch (const std::exception& e) {
    print(kLabel + "Unexpected error processing key: " + key);
    print(std::string("  Error: ") + e.what());
    logger().error("Intake key {} dropped: {}", key, e.what());
    return Outcome::Dropped;
  }
}

// The GET replies of a batch; one key of another type draws an error, and then the keys are
// read one by one so that it does not hold up the others.
std::vector<std::optional<std::string>> read_batch(Redis& r, const std::vector<std::string>& keys) {
  std::vector<std::vector<std::string>> cmds;
  for (const auto& k : keys) cmds.push_back({"GET", k});
  std::vector<std::optional<std::string>> out;
  try {
    for (auto& rep : r.pipeline(cmds)) out.push_back(rep.is_nil() ? std::nullopt : std::optional(rep.bytes));
    return out;
  } catch (const core::redis::Error& e) {
    if (e.transport()) throw;
  }
  out.clear();
  for (const auto& k : keys) {
    try {
      out.push_back(r.get(k));
    } catch (const core::redis::Error& e) {
      if (e.transport()) throw;
      out.push_back(std::nullopt);  // not a string key: not an announcement
    }
  }
  return out;
}

}  // namespace

void newscriptinit_optimized(const Db& db, Redis& r, RecordList& PatternObjNP, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  for (size_t i = 0; i < keys.size(); i += kBatch) {
    std::vector<std::string> batch;
    for (size_t j = i; j < std::min(keys.size(), i + kBatch); ++j) {
      if (utf8(keys[j])) batch.push_back(keys[j]);
      else logger().warn("Intake key {} skipped: its name is not UTF-8", core::py::repr(Value(keys[j])));
    }
    if (batch.empty()) continue;
    std::vector<std::optional<std::string>> results;
    try {
      results = read_batch(r, batch);
    } catch (const core::redis::Error& e) {
      print(kLabel + "Pipeline execution error: " + e.what());
      continue;
    }
    RecordList built;
    std::vector<std::string> done;
    for (size_t k = 0; k < batch.size(); ++k) {
      if (!results[k]) continue;  // vanished since the scan
      if (take(db, PatternObjNP, built, batch[k], *results[k]) != Outcome::Kept) done.push_back(batch[k]);
    }
    if (!built.empty()) {
      PatternObjNP.insert(PatternObjNP.end(), built.begin(), built.end());
      print(kLabel + "Added " + std::to_string(built.size()) + " pattern objects");
    }
    if (done.empty()) continue;
    try {
      std::vector<std::vector<std::string>> dels;
      for (const auto& k : done) dels.push_back({"DEL", k});
      r.pipeline(dels);
      print(kLabel + "Deleted " + std::to_string(done.size()) + "/" + std::to_string(done.size()) + " keys");
    } catch (const core::redis::Error& e) {
      // The records stay; a later pass finds their scripts served and only deletes the keys.
      print(kLabel + "Error during batch delete: " + e.what());
    }
  }
}

}  // namespace pattern_engine
