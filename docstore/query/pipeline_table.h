#pragma once
// What the pipeline tables of the stage files share: collections by name for $lookup and
// $unionWith, a pipeline run over documents, and the stage table (a pipeline over documents gives
// documents or an error code; the test itself is in pipeline_test.cpp, each stage file adds its cases).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "docstore/query/pipeline.h"
#include "docstore/query/test_util.h"

namespace docstore::query::testing_util {

using Docs = std::vector<core::Document>;

struct Store {
  std::map<std::string, Docs> colls;
  EvalEnv env() {
    EvalEnv e;
    e.db = "trade";
    e.now = core::DateTime{1709668800000};  // 2024-03-05T20:00:00Z
    e.read = [this](const std::string& db, const std::string& c) {
      auto it = colls.find(db + "." + c);
      return it == colls.end() ? Docs{} : it->second;
    };
    return e;
  }
};

inline Docs run(const std::string& pipeline, const Docs& input, Store* store = nullptr) {
  Store empty;
  Pipeline p(V(pipeline).as_array());
  return p.run(input, (store ? store : &empty)->env());
}

struct StageRow {
  const char* pipeline;
  const char* input;
  const char* output;
  int code = 0;
};

inline std::ostream& operator<<(std::ostream& o, const StageRow& r) { return o << r.pipeline << " | " << r.input; }

class StageTable : public ::testing::TestWithParam<StageRow> {};

}  // namespace docstore::query::testing_util
