#pragma once
// What every engine's worker pass shares: the pacing between passes, the live-price read (one
// token, or every token of a pass in one round trip), the consumption of intake keys, the lookup
// of the stored script an intake key announces, the per-script error log that a script failing
// on every pass fills once a minute only, and the notes that name once each record a view leaves
// out.
//
// A worker reads the live prices of all its scripts in one query per pass (PriceBook), and its
// intake keys in one SCAN and one MULTI of GET/DEL.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_models {

// ---- Live prices ------------------------------------------------------------------------------

// One LivePrice document: 0 for a missing document, field, null or a value that is no number.
// BidPrice and AskPrice fall back to Price when the document lacks them.
struct Prices {
  double Price = 0;
  double BidPrice = 0;
  double AskPrice = 0;
};

// The whole number a token stands for: an integer, a whole double, or text holding a whole
// decimal number (blanks and a sign allowed); nullopt for anything else.
std::optional<int64_t> token_integer(const core::Value& Token);
// token_integer, or std::invalid_argument naming the token.
int64_t token_key(const core::Value& Token);

// The LivePrice document whose _id is the token as an integer (one keyed query). A token that is
// not an integer throws std::invalid_argument.
Prices live_price(const core::mongo::Collection& CPriceColl, const core::Value& Token);

// The live prices of one pass. prefetch() reads every token not yet held in one query; get()
// answers from what is held and reads a token it does not hold on its own. Tokens without a
// document are held as "no price" (all 0) so that they are not asked again in the pass; a read
// that fails holds nothing (its error reaches the caller, and a later get reads again).
class PriceBook {
 public:
  explicit PriceBook(core::mongo::Collection CPriceColl) : coll_(std::move(CPriceColl)) {}
  void prefetch(const std::vector<int64_t>& tokens);
  Prices get(const core::Value& Token);  // std::invalid_argument for a token that is no integer
  Prices get(int64_t token);
  const core::mongo::Collection& collection() const { return coll_; }
  int64_t round_trips() const { return round_trips_; }

 private:
  core::mongo::Collection coll_;
  std::map<int64_t, Prices> held_;
  int64_t round_trips_ = 0;
};

// ---- Several aggregations in one round trip -----------------------------------------------------

// Runs each pipeline on the collection, as aggregate() would, in one command per up to `chunk`
// pipelines ($unionWith, each result tagged with its pipeline's place); result i holds the
// documents pipeline i gives, in its order. A pipeline must not end in a stage that writes.
std::vector<std::vector<core::Document>> aggregate_each(const core::mongo::Collection& coll,
                                                        const std::vector<core::Array>& pipelines, size_t chunk = 250);

// ---- Pacing -----------------------------------------------------------------------------------

// The pause after a worker's pass: 30 s once the India clock is past 15:35:00, else 0.2 s.
std::chrono::milliseconds sleeptime_pause();
// Waits sleeptime_pause(), returning early when the process is asked to stop.
void sleeptime();

// ---- Intake keys ------------------------------------------------------------------------------

struct IntakeKey {
  std::string key;
  std::optional<std::string> value;  // nullopt: the key vanished between SCAN and GET
  bool deleted = false;              // this MULTI's DEL removed it
};
// The keys matching pattern (SCAN, no KEYS over the whole key space), each read and deleted in
// one MULTI: every key listed is consumed whatever its value, so a value that cannot be used is
// never met again. Nothing is listed: no transaction.
std::vector<IntakeKey> take_intake_keys(core::redis::Pool& r, const std::string& pattern);

// The stored script that an intake document announces: the document of `collection` with the
// announced "_id" (text, its ObjectId form, or {"$oid": text}) and DeleteSignal false, whose
// "Username" equals the announced one. Returned with "_id" as text, as the launchers hand
// documents to the records. No live document with that _id throws ScriptNotFound (deleted: one
// stands with DeleteSignal true; else it may not be written yet); anything else throws
// std::invalid_argument with the reason; store errors reach the caller.
class ScriptNotFound : public std::invalid_argument {
 public:
  ScriptNotFound(const std::string& what, bool deleted) : std::invalid_argument(what), deleted(deleted) {}
  bool deleted;
};
core::Document stored_script(const core::mongo::Database& db, const std::string& collection,
                             const core::Document& announced);

// ---- Per-script error log ---------------------------------------------------------------------

// Lets the first error of a script through, then at most one a minute per script; counts the
// ones left out in between, for the next line that goes through.
class ErrorThrottle {
 public:
  static constexpr double kSpacingSeconds = 60;
  // nullopt: leave this one out; else the number of this script's errors left out since the last.
  std::optional<int64_t> admit(const std::string& key, double now_seconds);

 private:
  struct Seen {
    double at = 0;
    int64_t left_out = 0;
  };
  std::map<std::string, Seen> seen_;
};

// ---- Records a view leaves out ----------------------------------------------------------------

// A view leaves out, rather than fail every other record's read, a record holding a value it can
// never use; an engine sweeps for such records and names each once. due() lets a sweep look at
// most once a minute; first() is true the first time a record and field are named. Not locked.
class LeftOutNotes {
 public:
  static constexpr double kSpacingSeconds = 60;
  bool due(double now_seconds);
  bool first(const std::string& record, const std::string& field);

 private:
  bool swept_ = false;
  double last_ = 0;
  std::set<std::string> said_;
};

// Wall-clock seconds of core::clock::now().
double wall_seconds();

}  // namespace script_models
