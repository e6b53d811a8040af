// $lookup sub-pipelines served by a hash join (on an $eq or an $in of a lookup variable, with the
// other equalities tested on keys, after a variable-free prefix) against the same lookups run
// plainly: the same rows in the same order, or the same error.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "docstore/query/pipeline.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;
using Docs = std::vector<core::Document>;

struct Outcome {
  std::string rows;
  int error = 0;
};

// Runs `pipeline` over `input` with the collections of `colls`, either as parsed documents
// (env.read) or as stored bytes (env.read_stored beside env.read). "@PLAIN@" in the text becomes
// nothing, or, for the plain run, a leading no-op $match that reads the variable v, which leaves
// the sub-pipeline no variable-free prefix and no join to plan.
// With `lasting`, what the joins derive from stored collections is kept there across runs, under
// each collection's stamp from `stamps` ("1" when not named).
Outcome run_as(const std::string& pipeline, const Docs& input, const std::map<std::string, Docs>& colls, bool plain,
               bool stored, const std::shared_ptr<EvalEnv::LastingCache>& lasting = nullptr,
               const std::map<std::string, std::string>& stamps = {}) {
  std::string text = pipeline;
  const std::string mark = "@PLAIN@";
  for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark))
    text.replace(p, mark.size(), plain ? R"({"$match": {"$expr": {"$or": [true, "$$v"]}}},)" : "");
  EvalEnv env;
  env.db = "trade";
  env.now = core::DateTime{1709668800000};
  env.read = [&](const std::string& db, const std::string& c) {
    auto it = colls.find(db + "." + c);
    return it == colls.end() ? Docs{} : it->second;
  };
  if (stored)
    env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
      auto it = colls.find(db + "." + c);
      if (it == colls.end()) return nullptr;
      auto bytes = std::make_shared<std::vector<std::string>>();
      for (auto& d : it->second) bytes->push_back(core::to_bson_bytes(d));
      auto out = std::make_shared<EvalEnv::Stored>();
      for (auto& b : *bytes) out->bytes.emplace_back(b);
      out->keep = bytes;
      if (lasting) out->stamp = stamps.count(it->first) ? stamps.at(it->first) : "1";
      return out;
    };
  env.lasting = lasting;
  Outcome o;
  try {
    o.rows = J(Pipeline(V(text).as_array()).run(input, env));
  } catch (const Error& e) {
    o.error = e.code;
  }
  return o;
}

struct JoinCase {
  const char* name;
  const char* foreign;   // documents of trade.F
  const char* pipeline;  // over the input rows; "@PLAIN@" opens each sub-pipeline
  const char* input;
  int error;  // what every run must fail with (0: none)
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class LookupJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(LookupJoin, AnswersAsAPlainRun) {
  const JoinCase& c = GetParam();
  std::map<std::string, Docs> colls{{"trade.F", docs(c.foreign)}};
  const Docs input = docs(c.input);
  Outcome plain = run_as(c.pipeline, input, colls, true, false);
  EXPECT_EQ(plain.error, c.error) << plain.rows;
  for (bool stored : {false, true}) {
    Outcome joined = run_as(c.pipeline, input, colls, false, stored);
    EXPECT_EQ(joined.error, plain.error) << (stored ? "stored" : "parsed");
    EXPECT_EQ(joined.rows, plain.rows) << (stored ? "stored" : "parsed");
  }
  // Kept across runs: the second run answers from what the first one left.
  auto lasting = std::make_shared<EvalEnv::LastingCache>();
  for (const char* run : {"building", "kept"}) {
    Outcome joined = run_as(c.pipeline, input, colls, false, true, lasting);
    EXPECT_EQ(joined.error, plain.error) << run;
    EXPECT_EQ(joined.rows, plain.rows) << run;
  }
}

// What is kept is found only under the stamps it was built from: a changed collection, the
// joined one or one that the variable-free prefix reads, is read afresh.
TEST(LookupJoinKept, FollowsEveryCollectionItReads) {
  const std::string pipeline = R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
      {"$lookup": {"from": "G", "localField": "g", "foreignField": "_id", "as": "gs"}},
      {"$addFields": {"name": {"$first": "$gs.name"}}},
      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}}, {"$project": {"_id": 1, "name": 1}}], "as": "m"}},
      {"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [
      {"$addFields": {"D": {"$concat": ["$t", "-x"]}}},
      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$eq": ["$D", "a-x"]}]}}}, {"$count": "n"}], "as": "c"}},
      {"$project": {"_id": 0}}])";
  const Docs input = docs(R"([{"w": "a"}, {"w": "b"}, {"w": "a"}])");
  std::map<std::string, Docs> colls{
      {"trade.F",
       docs(
           R"([{"_id": 1, "u": "a", "t": "a", "g": 1}, {"_id": 2, "u": "b", "t": "a", "g": 2}, {"_id": 3, "u": "a", "t": "b"}])")},
      {"trade.G", docs(R"([{"_id": 1, "name": "one"}, {"_id": 2, "name": "two"}])")}};
  std::map<std::string, std::string> stamps{{"trade.F", "f1"}, {"trade.G", "g1"}};
  auto lasting = std::make_shared<EvalEnv::LastingCache>();
  auto check = [&](const char* step) {
    Outcome plain = run_as(pipeline, input, colls, true, false);
    ASSERT_EQ(plain.error, 0) << step;
    Outcome kept = run_as(pipeline, input, colls, false, true, lasting, stamps);
    EXPECT_EQ(kept.error, 0) << step;
    EXPECT_EQ(kept.rows, plain.rows) << step;
  };
  check("first");
  check("again");
  colls["trade.G"] = docs(R"([{"_id": 1, "name": "uno"}, {"_id": 2, "name": "dos"}])");
  stamps["trade.G"] = "g2";
  check("prefix collection changed");
  colls["trade.F"].push_back(docs(R"([{"_id": 4, "u": "a", "t": "a", "g": 2}])")[0]);
  colls["trade.F"][1].set("t", core::Value("z"));
  stamps["trade.F"] = "f2";
  check("joined collection changed");
  EXPECT_GT(lasting->size(), 0u);
}

// Thousands of rows are joined on helper threads; the error is still the one of the first
// failing row in input order, whether it fails on its variables or in its sub-pipeline.
TEST(LookupJoinRows, ManyRowsFailAtTheFirstFailingRow) {
  std::map<std::string, Docs> colls{{"trade.F", docs(R"([{"_id": 1, "u": 0}, {"_id": 2, "u": 2}])")}};
  const std::string pipeline =
      R"([{"$lookup": {"from": "F", "let": {"v": {"$mod": [{"$divide": [6, "$d"]}, 3]}, "s": "$s"}, "pipeline": [@PLAIN@
      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}}, {"$addFields": {"n": {"$toInt": "$$s"}}}], "as": "m"}},
      {"$project": {"_id": 0, "m.n": 1}}])";
  auto rows = [](size_t bad_variable, size_t bad_stage) {
    Docs in;
    for (size_t i = 0; i < 3000; ++i) {
      core::Document d;
      d.append("d", core::Value(int32_t(i == bad_variable ? 0 : i % 3 + 1)));
      d.append("s", core::Value(std::string(i == bad_stage ? "x" : "7")));
      in.push_back(std::move(d));
    }
    return in;
  };
  struct Case {
    size_t bad_variable, bad_stage;
    int error;
  };
  for (const Case& c : {Case{2900, 1200, 241}, Case{1200, 2900, 2}, Case{5000, 5000, 0}}) {
    const Docs input = rows(c.bad_variable, c.bad_stage);
    Outcome plain = run_as(pipeline, input, colls, true, false);
    EXPECT_EQ(plain.error, c.error);
    Outcome joined = run_as(pipeline, input, colls, false, true);
    EXPECT_EQ(joined.error, plain.error) << c.bad_variable << " " << c.bad_stage;
    EXPECT_EQ(joined.rows, plain.rows);
  }
}

// Foreign documents for the $in join: arrays holding the sought value under every numeric kind,
// null, duplicates, nested arrays and documents; an empty array; t for the other conjuncts.
const char* kTagged = R"([
  {"_id": 1, "arr": [1, 2], "t": "x"}, {"_id": 2, "arr": [1.0], "t": "y"}, {"_id": 3, "arr": [{"$numberLong": "1"}, 1], "t": "x"},
  {"_id": 4, "arr": ["1"], "t": "x"}, {"_id": 5, "arr": [null], "t": "x"}, {"_id": 6, "arr": [], "t": "x"},
  {"_id": 7, "arr": [[1, 2]], "t": "x"}, {"_id": 8, "arr": [{"a": 1}], "t": "x"}, {"_id": 9, "arr": [2, 1, 1], "t": "x"}])";
// Trade reports of two users with entry times today (2024-03-05), another day, in another
// format, missing and null.
const char* kDated = R"([
  {"_id": 1, "u": "a", "m": "P", "ETime": "2024.03.05 09:20:00"}, {"_id": 2, "u": "a", "m": "L", "ETime": "2024.03.05 09:21:00"},
  {"_id": 3, "u": "a", "m": "P", "ETime": "2024.03.04 09:20:00"}, {"_id": 4, "u": "a", "m": "P", "ETime": "2024-03-05 09:20:00"},
  {"_id": 5, "u": "a", "m": "P"}, {"_id": 6, "u": "a", "m": "P", "ETime": null}, {"_id": 7, "u": "b", "m": "P", "ETime": "2024.03.05 10:00:00"},
  {"_id": 8, "u": "a", "m": "P", "ETime": "2024.03.05 15:00:00"}, {"_id": 9, "m": "P", "ETime": "2024.03.05 15:00:00"},
  {"_id": 10, "u": "a", "m": "P", "ETime": 20240305}])";
const char* kInputs = R"([{"w": 1}, {"w": 1.0}, {"w": {"$numberLong": "1"}}, {"w": null}, {}, {"w": [1, 2]}, {"w": "1"},
                          {"w": {"a": 1}}, {"w": 1}, {"w": 3}])";

INSTANTIATE_TEST_SUITE_P(
    Forms, LookupJoin,
    ::testing::Values(
        JoinCase{"InArray", kTagged,
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$in": ["$$v", "$arr"]}}}, {"$project": {"_id": 1}}], "as": "m"}}, {"$project": {"_id": 0}}])",
                 kInputs, 0},
        JoinCase{"InArrayWithKeyTests", kTagged,
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w", "want": "x"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$eq": ["$t", "$$want"]}, {"$in": ["$$v", "$arr"]}, {"$ne": ["$_id", 9]}]}}},
                      {"$project": {"_id": 1}}], "as": "m"}}, {"$project": {"_id": 0}}])",
                 kInputs, 0},
        // A document whose field is no array fails the $in when the run reaches it...
        JoinCase{"InOverANonArrayFails", R"([{"_id": 1, "arr": [1], "t": "x"}, {"_id": 2, "arr": 1, "t": "x"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$in": ["$$v", "$arr"]}}}], "as": "m"}}])",
                 R"([{"w": 7}])", 40081},
        JoinCase{"InOverAMissingFieldFails", R"([{"_id": 1, "arr": [1], "t": "x"}, {"_id": 2, "t": "x"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$in": ["$$v", "$arr"]}}}], "as": "m"}}])",
                 R"([{"w": 1}])", 40081},
        // ... and not when an earlier conjunct is false on it.
        JoinCase{"InOverANonArrayNotReached",
                 R"([{"_id": 1, "arr": [1], "t": "x"}, {"_id": 2, "arr": 1, "t": "y"}, {"_id": 3, "t": "y"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$eq": ["$t", "x"]}, {"$in": ["$$v", "$arr"]}]}}}], "as": "m"}}])",
                 R"([{"w": 1}, {"w": 2}])", 0},
        // An earlier conjunct that is itself an $in over a field: documents where that field is
        // no array fail wherever they are, joined or not.
        JoinCase{"EarlierInOverANonArrayFails",
                 R"([{"_id": 1, "arr": [1], "p": ["a"]}, {"_id": 2, "arr": [2], "p": "a"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$in": ["a", "$p"]}, {"$in": ["$$v", "$arr"]}]}}}], "as": "m"}}])",
                 R"([{"w": 1}])", 40081},
        // A conjunct that may fail before the join term: a document the join would leave out
        // still fails the run.
        JoinCase{"FailingTermBeforeTheJoin", R"([{"_id": 1, "u": "a", "n": "5"}, {"_id": 2, "u": "b", "n": "five"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$gt": [{"$toInt": "$n"}, 0]}, {"$eq": ["$u", "$$v"]}]}}}], "as": "m"}}])",
                 R"([{"w": "a"}])", 241},
        // A failing conjunct after the join term is reached only on joined documents.
        JoinCase{"FailingTermAfterTheJoin", R"([{"_id": 1, "u": "a", "n": "5"}, {"_id": 2, "u": "b", "n": "five"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$gt": [{"$toInt": "$n"}, 0]}]}}}], "as": "m"}}])",
                 R"([{"w": "a"}, {"w": "c"}])", 0},
        // Every conjunct an equality: answered on keys, and a $count that needs no document.
        JoinCase{
            "EqualitiesAndCount", R"([
                   {"_id": 1, "u": "a", "s": "Cash", "k": "Open"}, {"_id": 2, "u": "a", "s": "Cash", "k": "Close"},
                   {"_id": 3, "u": "a", "s": null, "k": "Open"}, {"_id": 4, "u": "a", "k": "Open"}, {"_id": 5, "u": "a", "s": 1, "k": "Open"},
                   {"_id": 6, "u": "a", "s": 1.0, "k": "Open"}, {"_id": 7, "u": "a", "s": ["Cash"], "k": "Open"},
                   {"_id": 8, "u": "b", "s": "Cash", "k": "Open"}, {"_id": 9, "s": "Cash", "k": "Open"}, {"_id": 10, "u": "a", "s": "Cash", "k": "Open"}])",
            R"([{"$lookup": {"from": "F", "let": {"v": "$w", "s": "$s"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$eq": ["Open", "$k"]}, {"$eq": ["$$s", "$s"]}]}}},
                      {"$count": "n"}], "as": "m"}},
                     {"$lookup": {"from": "F", "let": {"v": "$w", "s": "$s"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$eq": ["$s", "$$s"]}]}}}, {"$project": {"_id": 1}}], "as": "ids"}}])",
            R"([{"w": "a", "s": "Cash"}, {"w": "a", "s": null}, {"w": "a"}, {"w": "a", "s": {"$numberLong": "1"}}, {"w": "a", "s": ["Cash"]},
                     {"s": "Cash"}, {"w": null, "s": "Cash"}, {"w": "a", "s": "Cash"}, {"w": "z", "s": "Cash"}])",
            0},
        // A variable-free $addFields and a second $match after the join: the second match's
        // equalities are tested per document before it is parsed (missing, removed and text
        // dates; a computed field against a variable, a constant and another computed field).
        JoinCase{
            "LaterEqualitiesAfterAddFields", kDated,
            R"([{"$lookup": {"from": "F", "let": {"v": "$w", "d": "$d"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$eq": ["$m", "P"]}]}}},
                      {"$addFields": {"F": {"$dateToString": {"format": "%Y-%m-%d", "date": {"$dateFromString": {"dateString": "$ETime",
                                      "format": "%Y.%m.%d %H:%M:%S", "onError": "$$REMOVE", "onNull": "$$REMOVE"}}}}}},
                      {"$match": {"$expr": {"$eq": ["$F", "$$d"]}}}, {"$group": {"_id": null, "n": {"$sum": 1}, "f": {"$first": "$_id"}}}],
                      "as": "daily"}},
                     {"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}},
                      {"$addFields": {"cd": {"$dateToString": {"format": "%Y-%m-%d", "date": "$$NOW"}},
                                      "F": {"$dateToString": {"format": "%Y-%m-%d", "date": {"$dateFromString": {"dateString": "$ETime",
                                            "format": "%Y.%m.%d %H:%M:%S", "onError": null, "onNull": null}}}}}},
                      {"$match": {"$expr": {"$and": [{"$eq": ["$F", "$cd"]}, {"$eq": ["$m", "P"]}]}}}, {"$project": {"_id": 1}}], "as": "today"}},
                     {"$project": {"_id": 0}}])",
            R"([{"w": "a", "d": "2024-03-05"}, {"w": "a"}, {"w": "a", "d": null}, {"w": "b", "d": "2024-03-05"}, {"w": "a", "d": "2024-03-04"},
                     {"d": "2024-03-05"}, {"w": "a", "d": "2024-03-05"}])",
            0},
        // The $addFields fails on a joined document whose later test is false: the run fails.
        JoinCase{"LaterAddFieldsFails",
                 R"([{"_id": 1, "u": "a", "n": "5"}, {"_id": 2, "u": "a", "n": "x"}, {"_id": 3, "u": "b", "n": "y"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}}, {"$addFields": {"k": {"$toInt": "$n"}}},
                      {"$match": {"$expr": {"$eq": ["$k", 5]}}}], "as": "m"}}])",
                 R"([{"w": "b"}, {"w": "a"}])", 241},
        JoinCase{"LaterAddFieldsFailsOnlyOnOthers",
                 R"([{"_id": 1, "u": "a", "n": "5"}, {"_id": 2, "u": "b", "n": "x"}, {"_id": 3, "u": "a", "n": "7"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}}, {"$addFields": {"k": {"$toInt": "$n"}}},
                      {"$match": {"$expr": {"$eq": ["$k", 5]}}}], "as": "m"}}])",
                 R"([{"w": "a"}, {"w": "c"}, {"w": "a"}])", 0},
        // A field of the $addFields that reads no document field and fails: the run fails.
        JoinCase{"LaterFixedFieldFails", R"([{"_id": 1, "u": "a", "n": 5}, {"_id": 2, "u": "b", "n": 6}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}}, {"$addFields": {"z": {"$toInt": "abc"}, "k": "$n"}},
                      {"$match": {"$expr": {"$eq": ["$k", 6]}}}], "as": "m"}}])",
                 R"([{"w": "c"}, {"w": "a"}, {"w": "a"}])", 241},
        // An $in of the later match over a field that is no array on a joined document fails.
        JoinCase{"LaterInOverANonArray", R"([{"_id": 1, "u": "a", "t": ["x"]}, {"_id": 2, "u": "a", "t": "x"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$match": {"$expr": {"$eq": ["$u", "$$v"]}}}, {"$addFields": {"k": 1}},
                      {"$match": {"$expr": {"$and": [{"$in": ["x", "$t"]}, {"$eq": ["$k", 2]}]}}}], "as": "m"}}])",
                 R"([{"w": "a"}])", 40081},
        // An $addFields ahead of the join's $match: its terms that read none of the added
        // fields are moved before it, which must change neither rows nor errors.
        JoinCase{"AddFieldsBeforeTheJoin", kDated,
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w", "d": "$d"}, "pipeline": [@PLAIN@
                      {"$addFields": {"F": {"$dateToString": {"format": "%Y-%m-%d", "date": {"$dateFromString": {"dateString": "$ETime",
                                      "format": "%Y.%m.%d %H:%M:%S", "onError": "$$REMOVE", "onNull": "$$REMOVE"}}}}}},
                      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$eq": ["$m", "P"]}, {"$eq": ["$F", "$$d"]}]}}},
                      {"$project": {"_id": 1, "F": 1}}], "as": "daily"}}, {"$project": {"_id": 0}}])",
                 R"([{"w": "a", "d": "2024-03-05"}, {"w": "a"}, {"w": "b", "d": "2024-03-05"}])", 0},
        JoinCase{"FailingAddFieldsBeforeTheJoin", R"([{"_id": 1, "u": "a", "n": "5"}, {"_id": 2, "u": "b", "n": "x"}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$addFields": {"k": {"$toInt": "$n"}}}, {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$eq": ["$k", 5]}]}}}],
                      "as": "m"}}])",
                 R"([{"w": "a"}])", 241},
        // Terms on both sides of the added fields that may fail: the first failure in document
        // order is the plain run's ($size on the first document, not $toInt on the second).
        JoinCase{"FailingTermsAroundAddFields",
                 R"([{"_id": 1, "u": "a", "n": "5", "s": "t"}, {"_id": 2, "u": "a", "n": "x", "s": [1]}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [@PLAIN@
                      {"$addFields": {"S": "$s"}},
                      {"$match": {"$expr": {"$and": [{"$eq": ["$u", "$$v"]}, {"$gt": [{"$toInt": "$n"}, 0]}, {"$gt": [{"$size": "$S"}, 0]}]}}}],
                      "as": "m"}}])",
                 R"([{"w": "a"}])", 17124},
        // A variable-free prefix (a nested lookup of its own variable, a $filter naming its own
        // element), then the join on its output.
        JoinCase{
            "JoinAfterTheVariableFreePrefix", R"([
                   {"_id": 1, "u": "a", "tags": ["T1", "T2"], "seg": ["Cash"]}, {"_id": 2, "u": "b", "tags": ["T2"], "seg": ["Cash", "Fut"]},
                   {"_id": 3, "u": "a", "tags": ["T3"], "seg": []}, {"_id": 4, "u": "c", "tags": ["T1"], "seg": ["Fut"]}])",
            R"([{"$lookup": {"from": "F", "let": {"v": "$tag", "sg": "$sg"}, "pipeline": [@PLAIN@
                      {"$lookup": {"from": "F", "let": {"me": "$u"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$u", "$$me"]}}},
                                   {"$project": {"_id": 1}}], "as": "mine"}},
                      {"$addFields": {"n": {"$size": "$mine"}, "cash": {"$filter": {"input": "$seg", "as": "x", "cond": {"$eq": ["$$x", "Cash"]}}}}},
                      {"$match": {"$expr": {"$and": [{"$or": [{"$eq": ["$$sg", null]}, {"$in": ["$$sg", "$cash"]}]},
                                                     {"$in": ["$$v", "$tags"]}, {"$gte": ["$n", 1]}]}}},
                      {"$project": {"_id": 1, "n": 1}}], "as": "m"}}, {"$project": {"_id": 0}}])",
            R"([{"tag": "T1"}, {"tag": "T2", "sg": "Cash"}, {"tag": "T3"}, {"tag": "T2", "sg": "Cash"}, {"tag": null}, {}])",
            0},
        // The prefix fails on a foreign document, but only once an input row needs it, after the
        // row's own variables: no input row, no error; a failing variable fails first.
        JoinCase{"PrefixFailsOnlyWhenRun",
                 R"([{"_id": 1, "a": [1], "tags": ["T"]}, {"_id": 2, "a": 5, "tags": ["T"]}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$tag"}, "pipeline": [@PLAIN@
                      {"$addFields": {"n": {"$size": "$a"}}}, {"$match": {"$expr": {"$in": ["$$v", "$tags"]}}}], "as": "m"}}])",
                 R"([])", 0},
        JoinCase{"PrefixFailsAfterTheVariables",
                 R"([{"_id": 1, "a": [1], "tags": ["T"]}, {"_id": 2, "a": 5, "tags": ["T"]}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": {"$toInt": "$tag"}}, "pipeline": [@PLAIN@
                      {"$addFields": {"n": {"$size": "$a"}}}, {"$match": {"$expr": {"$in": ["$$v", "$tags"]}}}], "as": "m"}}])",
                 R"([{"tag": "T"}])", 241},
        JoinCase{"PrefixFails", R"([{"_id": 1, "a": [1], "tags": ["T"]}, {"_id": 2, "a": 5, "tags": ["T"]}])",
                 R"([{"$lookup": {"from": "F", "let": {"v": "$tag"}, "pipeline": [@PLAIN@
                      {"$addFields": {"n": {"$size": "$a"}}}, {"$match": {"$expr": {"$in": ["$$v", "$tags"]}}}], "as": "m"}}])",
                 R"([{"tag": "T"}])", 17124}),
    [](const ::testing::TestParamInfo<JoinCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace docstore::query
