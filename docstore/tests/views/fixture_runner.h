#pragma once
// Fixture runner for the system's own view pipelines and aggregations.
//
// A fixture file is one Extended JSON object (relaxed or canonical):
//
//   {
//     "description": "...",
//     "database": "live",                         // default "fixtures"; dropped before each case
//     "clock": {"$date": "2026-12-28T03:50:00Z"},  // or {"at": <date>, "mode": "fixed"|"running"}
//     "collections": [ {"name": "26000",
//                       "options": "noren_ticks.tick_collection" | {"timeseries": {...}},
//                       "documents": [ ... ]} ],
//     "views": [ {"builder": "noren_ticks.views", "args": {"tokens": ["26000"]}},
//                {"name": "1M_26000", "viewOn": "26000", "pipeline": "noren_ticks.1M_"} ],
//     "cases": [ {
//        "name": "...",
//        ... any of database / clock / collections / views, replacing the file's own ...
//        "read": {"aggregate": "1M_26000", "pipelineFrom": "<registered>", "pipeline": [<suffix>]}
//             |  {"find": "1M_26000", "filter": {}, "sort": {}, "skip": 0, "limit": 0, "projection": {}}
//             |  {"count": "1M_26000", "filter": {}}
//             |  {"distinct": "1M_26000", "key": "open", "filter": {}},
//        "expect": {"documents": [...], "unordered": false, "ignoreId": false}
//               |  {"count": 3} | {"values": [...]}
//               |  {"error": 166}   // the read's error code, or the code that refused a view
//     } ]
//   }
//
// Pipelines, collection options and view builders are never written into a fixture: a fixture
// names them and the Registry supplies them from the code that owns them, so a change on either
// side shows. Expected documents compare exactly: same fields in the same order, same BSON
// types. {"$$anyNumber": x} in an expected document matches any int32/int64/double equal to x.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace docstore_fixtures {

class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Named pieces of the system's own code that fixtures refer to.
class Registry {
 public:
  using PipelineFn = std::function<core::Array()>;
  using OptionsFn = std::function<core::Document()>;
  // Creates views (and whatever else the owner creates with them) in db; args from the fixture.
  using BuilderFn = std::function<void(const core::mongo::Database& db, const core::Document& args)>;

  void add_pipeline(const std::string& name, PipelineFn fn);
  void add_collection_options(const std::string& name, OptionsFn fn);
  void add_builder(const std::string& name, BuilderFn fn);

  // Each throws FixtureError naming what is missing.
  core::Array pipeline(const std::string& name) const;
  core::Document collection_options(const std::string& name) const;
  const BuilderFn& builder(const std::string& name) const;

 private:
  std::map<std::string, PipelineFn> pipelines_;
  std::map<std::string, OptionsFn> options_;
  std::map<std::string, BuilderFn> builders_;
};

struct Case {
  std::string file;  // the fixture file it came from
  std::string name;
  core::Document desc;  // the case with the file's shared fields filled in
};

// The cases of one file / of every *.json file under a folder (sorted by path); throws
// FixtureError on a file that is not a fixture.
std::vector<Case> load_file(const std::filesystem::path& file);
std::vector<Case> load_folder(const std::filesystem::path& folder);

// Compares one value against the expected one; nullopt when they match, else a one-line
// description of the first difference, naming its path ("[2].high: expected double 100.05, got
// string \"100.05\"").
std::optional<std::string> compare(const core::Value& expected, const core::Value& actual,
                                   const std::string& path = "");

struct Outcome {
  bool passed = false;
  bool skipped = false;
  std::string message;  // the readable diff of a failure, or why it was skipped
};

// Runs one case on the server of `client`: sets the clock, drops and fills the database, creates
// the views, runs the read and checks the expectation. A server without the test commands skips
// cases that set a clock.
Outcome run_case(const core::mongo::Client& client, const Registry& registry, const Case& c);

}  // namespace docstore_fixtures
