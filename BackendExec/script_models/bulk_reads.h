#pragma once
// A worker pass's reads of many scripts' trade-report rows in one command per collection, each
// script getting exactly what its own read would give it.
//
// A script's own read picks its rows by equality on a few identity fields (user, strategy,
// group, symbol ...) and a filter that every script of the read shares. The bulk form asks for
// the union once (each identity field among the scripts' values) and sorts the rows out by
// identity: in the client for a find, in the server for a grouped aggregation (a search over the
// scripts' identities, sorted as the server compares them, gives each row its script).
//
// What a bulk read cannot place exactly (a script whose identity holds a value that is not a
// plain string, number or bool; a row whose identity field is an array, in an aggregation) is
// left unanswered: that script, or every script of the collection, reads its own. So are scripts
// that share one identity (one's step can change what the other reads next). Store errors reach
// the caller, whose scripts then read their own as well. Called on the worker's thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace script_models {

// An identity value a bulk read can place: text, a number other than NaN, or a bool.
bool plain_identity_value(const core::Value& v);
// The server's order of plain identity values (numbers before text before bools; numbers by
// value whatever their type, text by its bytes): <0, 0 or >0.
int compare_identity_value(const core::Value& a, const core::Value& b);

// ---- Rows in one find ----------------------------------------------------------------------

// Script i alone would run find(filters[i]) (natural order, whole documents). Every filter holds
// the same fields and, but for the `identity` fields, the same values. Result i is its rows in
// that order, or nullopt when this read cannot answer for it. One find per up to `chunk`
// scripts.
std::vector<std::optional<std::vector<core::Document>>> find_per_script(const core::mongo::Collection& coll,
                                                                        const std::vector<std::string>& identity,
                                                                        const std::vector<core::Document>& filters,
                                                                        size_t chunk = 5000);

// ---- One grouped aggregation ---------------------------------------------------------------

struct GroupedResult {
  bool answered = false;                // false: the script reads its own
  std::optional<core::Document> group;  // its group (without _id); nullopt: no row matched
};

// Script i alone would run
//   [{$match: matches[i]}, {$group: {_id: null, <sums(numbers[i])>}}]
// with its number as a literal in its accumulators; here `sums` is also called with the path of
// a field that holds it in every row. Every match holds the same fields and, but for the
// `identity` fields, the same values. Each script's group is summed over the same rows in the
// same order as its own, from the same values. One aggregation per up to `chunk` scripts.
std::vector<GroupedResult> group_per_script(const core::mongo::Collection& coll,
                                            const std::vector<std::string>& identity,
                                            const std::vector<core::Document>& matches,
                                            const std::vector<double>& numbers,
                                            const std::function<core::Document(const core::Value&)>& sums,
                                            size_t chunk = 4096);

// The text values that start with `prefix`, as a range ({$gte, $lt}) an index can serve: beside
// an anchored {$regex: "^<prefix>"} on the same field it keeps the same rows. Empty (the regex
// alone) unless the prefix is printable ASCII.
core::Document text_prefix_range(const std::string& prefix);

// ---- One owner's groups, read once for every script of a pass ------------------------------

// Script i alone would run
//   [{$match: base + {field: value_i}}, {$group: {_id: "$<owner>", <accumulators>}}]
// and take its first group, where base fixes `owner` to one text (one user's strategy: its
// closed legs over all days, say). Many scripts share one base and differ in value only (each of
// their legs, each script of the user). Here the first of them runs
//   [{$match: base}, {$group: {_id: {v: "$<field>", o: "$<owner>"}, <accumulators>}}]
// and that read answers every later call with the same collection, base and field, whatever the
// value, for as long as the collection's changes() count stays what it was before the read. Each
// group holds the same rows in the same (natural) order as the script's own pipeline and adds
// them the same way, so its figures are the very same numbers. Inserts are not seen: the rows
// read must be ones that come to match only by an update (legs are inserted open and closed by
// an update). Made for one pass on one thread, then dropped.
class PassGroups {
 public:
  PassGroups(std::string owner, core::Document accumulators)
      : owner_(std::move(owner)), accumulators_(std::move(accumulators)) {}

  // nullopt: this read cannot answer (base's owner is not a text, a row holds an array where the
  // match looks into its elements, the read failed), the caller runs its own; else the first group
  // of that pipeline without _id, nullopt inside when no row matched.
  std::optional<std::optional<core::Document>> group(const core::mongo::Collection& coll, const core::Document& base,
                                                     const std::string& field, const std::string& value);
  int64_t reads() const { return reads_; }  // grouped reads run so far

 private:
  struct Read {
    int64_t changes = 0;  // the collection's count before the read
    bool answered = false;
    std::map<std::string, core::Document> groups;  // by the field's value
  };
  std::string owner_;
  core::Document accumulators_;
  std::map<std::string, Read> read_;  // by collection, field and base
  int64_t reads_ = 0;
};

// ---- The index those reads use -------------------------------------------------------------

// An index on a trade report's identity fields and the fields its reads narrow by (the trade's
// state, its day), ascending in this order under the store's default name "<field>_1_...", so
// that a collection grown over months is not scanned by every pass. ensure() asks for it once per collection name:
// createIndexes only adds what is missing (and creates the collection if it does not exist yet); an index of the same
// keys under another name serves as well. A refusal is logged as a warning and not asked again: the reads work without
// the index, only slower. A connection failure reaches the caller.
class ReportIndex {
 public:
  explicit ReportIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}
  void ensure(const core::mongo::Collection& coll);
  std::string name() const;

 private:
  std::vector<std::string> fields_;
  std::set<std::string> asked_;  // "<database>.<collection>"
};

}  // namespace script_models
