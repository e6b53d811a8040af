// Live prices, pacing, intake keys and the throttled error log shared by the engines.
#include "BackendExec/script_models/engine_io.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/clock/clock.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace script_models {

// Booleans, nulls, documents and the like fall through to the last return unless the value counts
// as an integer, a double or text. Callers that cannot go on without a number use token_key, which
// turns the nullopt into an exception.
std::optional<int64_t> token_integer(const core::Value& Token) {
  if (Token.is_integer()) return Token.integer();
  try {
    if (Token.is_double()) {
      const double d = Token.as_double();
      // NaN and infinity have no integer form, and a fraction must not be cut off to another
      // instrument's token: 26000.0 gives 26000, while 26000.5 gives nullopt.
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      return core::py::to_int(d);
    }
    if (Token.is_string()) return core::py::to_int(Token.as_string());
  } catch (const core::py::Error&) {
    return std::nullopt;  // not a whole decimal number, or beyond 64 bits
  }
  return std::nullopt;
}

int64_t token_key(const core::Value& Token) {
  if (auto n = token_integer(Token)) return *n;
  throw std::invalid_argument("token " + core::py::repr(Token) + " is not a number");
}

namespace {
// A missing or null field takes the fallback, but a field that holds something other than a number
// gives 0. With Price 100, a document without BidPrice yields a bid of 100, and one with text
// there yields 0.
double price_field(const core::Document& d, const char* name, double fallback) {
  const core::Value* v = d.get(name);
  if (!v || v->is_null()) return fallback;
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  if (v->is_number()) return v->number();
  return 0.0;
}
Prices prices_of(const core::Document& d) {
  Prices p;
  // Price has to be read first, since the two lines below use it as their fallback.
  p.Price = price_field(d, "Price", 0.0);
  p.BidPrice = price_field(d, "BidPrice", p.Price);
  p.AskPrice = price_field(d, "AskPrice", p.Price);
  return p;
}
}  // namespace

Prices live_price(const core::mongo::Collection& CPriceColl, const core::Value& Token) {
  core::mongo::FindOptions opts;
  opts.projection = core::Document{{"_id", int32_t{0}}};
  auto docs = CPriceColl.find(core::Document{{"_id", token_key(Token)}}, opts);
  if (docs.empty()) return Prices{};
  return prices_of(docs.front());
}

void PriceBook::prefetch(const std::vector<int64_t>& tokens) {
  core::Array wanted;
  // Tokens already held are skipped, so calling again in the same pass reads just the new ones. A
  // token listed twice goes into the query twice, which changes nothing: $in matches its document
  // once and emplace ignores the second entry.
  for (int64_t t : tokens)
    if (!held_.count(t)) wanted.emplace_back(t);
  if (wanted.empty()) return;
  // Counted before the read, so a query that throws is counted too.
  ++round_trips_;
  // Nothing is held from a read that failed: a later get reads again rather than a price of 0.
  const auto docs = coll_.find(core::Document{{"_id", core::Document{{"$in", wanted}}}});
  // Zero prices go in first for the whole request and the documents found then overwrite them;
  // what stays at zero is a token without a document.
  for (const core::Value& t : wanted) held_.emplace(t.integer(), Prices{});
  for (const auto& d : docs) {
    const core::Value* id = d.get("_id");
    if (id && id->is_integer()) held_[id->integer()] = prices_of(d);
  }
}

Prices PriceBook::get(int64_t token) {
  auto it = held_.find(token);
  if (it != held_.end()) return it->second;
  prefetch({token});
  // After prefetch returned, the token has an entry, so this lookup finds it. If the read threw,
  // control never gets here and no zero price is stored.
  return held_[token];
}

Prices PriceBook::get(const core::Value& Token) { return get(token_key(Token)); }

namespace {
constexpr const char* kBatchTag = "__aggregate_each";
}

// The list is cut into groups of chunk pipelines: six pipelines with a chunk of 2 make three
// commands, for places 0-1, 2-3 and 4-5. An empty list sends no command.
std::vector<std::vector<core::Document>> aggregate_each(const core::mongo::Collection& coll,
                                                        const std::vector<core::Array>& pipelines, size_t chunk) {
  std::vector<std::vector<core::Document>> out(pipelines.size());
  // With a step of 0 the loop below would not advance.
  if (chunk == 0) chunk = 1;
  auto tagged = [](const core::Array& p, size_t i) {
    core::Array t = p;
    // The tag is added after the pipeline's own last stage, so none of its stages can see or drop
    // it. It carries the place in the whole list, not in the group, and can index out directly.
    t.emplace_back(
        core::Document{{"$set", core::Document{{kBatchTag, core::Document{{"$literal", static_cast<int64_t>(i)}}}}}});
    return t;
  };
  for (size_t first = 0; first < pipelines.size(); first += chunk) {
    const size_t end = std::min(pipelines.size(), first + chunk);
    // The group's first pipeline runs on the collection itself; the others join it as $unionWith
    // stages, appended after the first one's tag so that it does not overwrite theirs.
    core::Array batch = tagged(pipelines[first], first);
    for (size_t i = first + 1; i < end; ++i)
      batch.emplace_back(
          core::Document{{"$unionWith", core::Document{{"coll", coll.name()}, {"pipeline", tagged(pipelines[i], i)}}}});
    for (auto& d : coll.aggregate(batch)) {
      const core::Value* tag = d.get(kBatchTag);
      // The tag is about to be used as an index into out, so its kind and range are checked first.
      if (!tag || !tag->is_integer() || tag->integer() < 0 || static_cast<size_t>(tag->integer()) >= out.size())
        throw std::runtime_error("aggregate_each: a result without its pipeline's tag");
      size_t i = static_cast<size_t>(tag->integer());
      core::Document clean;
      for (const auto& [k, v] : d)
        if (k != kBatchTag) clean.append(k, v);
      out[i].push_back(std::move(clean));
    }
  }
  return out;
}

std::chrono::milliseconds sleeptime_pause() {
  using namespace std::chrono;
  auto india = core::clock::now() + core::clock::kIndiaOffset;
  // The shifted time modulo 24 hours is the time of day in India. At exactly 15:35:00 the pause is
  // still 200 ms because the comparison is strict; from midnight the remainder starts at 0 and the
  // short pause returns.
  auto of_day = duration_cast<microseconds>(india.time_since_epoch()) % duration_cast<microseconds>(hours(24));
  return of_day > hours(15) + minutes(35) ? milliseconds(30000) : milliseconds(200);
}

void sleeptime() { core::proc::Shutdown::wait_for(sleeptime_pause()); }

std::vector<IntakeKey> take_intake_keys(core::redis::Pool& r, const std::string& pattern) {
  std::vector<IntakeKey> out;
  std::vector<std::string> names = r.scan(pattern);
  if (names.empty()) return out;
  // GET and DEL run inside one transaction, so a value that another client writes cannot slip in
  // between them and be deleted unread.
  std::vector<std::vector<std::string>> tx{{"MULTI"}};
  for (auto& n : names) {
    tx.push_back({"GET", n});
    tx.push_back({"DEL", n});
  }
  tx.push_back({"EXEC"});
  auto replies = r.pipeline(tx);
  // The earlier replies just acknowledge MULTI and the queued commands; the last one, EXEC's,
  // carries the results.
  const auto& results = replies.back().elements;
  // Two results per name are expected, and the indexing below relies on it: name 1 has its GET at
  // element 2 and its DEL at element 3.
  if (results.size() != 2 * names.size()) throw std::runtime_error("intake transaction returned an unexpected reply");
  for (size_t i = 0; i < names.size(); ++i) {
    IntakeKey k;
    k.key = names[i];
    if (!results[2 * i].is_nil()) k.value = results[2 * i].bytes;
    k.deleted = results[2 * i + 1].integer != 0;
    out.push_back(std::move(k));
  }
  return out;
}

core::Document stored_script(const core::mongo::Database& db, const std::string& collection,
                             const core::Document& announced) {
  const core::Value* id = announced.get("_id");
  if (!id) throw std::invalid_argument("the document has no _id");
  core::Value key_id = *id;
  // An ObjectId written as {"$oid": text} is unwrapped to its text, which is then handled like any
  // other text identifier.
  if (id->is_document() && id->as_document().get("$oid") && id->as_document().at("$oid").is_string())
    key_id = id->as_document().at("$oid");
  if (!(key_id.is_string() || key_id.is_object_id() || key_id.is_number()))
    throw std::invalid_argument("the document's _id is not an identifier");
  core::Array ids;
  ids.reserve(2);  // the identifier and, maybe, its other spelling
  ids.push_back(key_id);
  // A hexadecimal text may stand for an _id stored as text or as an ObjectId, so both spellings
  // are searched; an ObjectId gets its text form added in the same way.
  if (key_id.is_string() && core::ObjectId::is_hex(key_id.as_string()))
    ids.emplace_back(core::ObjectId::from_hex(key_id.as_string()));
  if (key_id.is_object_id()) ids.emplace_back(key_id.as_object_id().hex());
  auto stored = db.collection(collection)
                    .find_one(core::Document{{"_id", core::Document{{"$in", ids}}}, {"DeleteSignal", false}});
  if (!stored) {
    // This second query runs on failure alone and tells a deleted script from one that was not
    // found at all. A limit of 1 is enough to know that some document exists.
    const bool deleted =
        db.collection(collection).count_documents(core::Document{{"_id", core::Document{{"$in", ids}}}}, 0, 1) > 0;
    throw ScriptNotFound(
        (deleted ? "the script with this _id is deleted in " : "no live script with this _id in ") + collection,
        deleted);
  }
  const core::Value* user = announced.get("Username");
  const core::Value* stored_user = stored->get("Username");
  // A Username absent on either side counts as a difference.
  if (!user || !stored_user || !(*user == *stored_user))
    throw std::invalid_argument("the document's Username differs from the stored script's");
  core::Document sdata = *stored;
  core::Value& sid = *sdata.get("_id");
  // sid refers into sdata, so the assignment changes the returned copy.
  if (sid.is_object_id()) sid = core::Value(sid.as_object_id().hex());
  return sdata;
}

// Errors of one key at 100, 130, 159 and 160 seconds give 0, nullopt, nullopt and 2: the last is
// exactly 60 seconds after the first, which is no longer inside the spacing.
std::optional<int64_t> ErrorThrottle::admit(const std::string& key, double now_seconds) {
  Seen& seen = seen_[key];
  // A time of 0 marks a key that has had no line through yet, which is how the entry just created
  // by seen_[key] is admitted.
  if (seen.at != 0 && now_seconds - seen.at < kSpacingSeconds) {
    ++seen.left_out;
    return std::nullopt;
  }
  int64_t left_out = seen.left_out;
  seen = Seen{now_seconds, 0};
  return left_out;
}

bool LeftOutNotes::due(double now_seconds) {
  // The separate flag lets the first sweep run whatever the clock reads, and a refused call leaves
  // last_ alone so that frequent calls cannot push the next sweep back.
  if (swept_ && now_seconds - last_ < kSpacingSeconds) return false;
  swept_ = true;
  last_ = now_seconds;
  return true;
}

bool LeftOutNotes::first(const std::string& record, const std::string& field) {
  // The separator keeps pairs apart that would join to the same text, such as "ab" with "c" and
  // "a" with "bc".
  return said_.insert(record + "\x1f" + field).second;
}

double wall_seconds() { return std::chrono::duration<double>(core::clock::now().time_since_epoch()).count(); }

}  // namespace script_models
