// $lookup: its equality form, sub-pipelines and joins, served by indexes, stored bytes or parsed
// documents (the joins against plain runs are in lookup_join_test.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "docstore/query/matcher.h"
#include "docstore/query/pipeline_table.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

INSTANTIATE_TEST_SUITE_P(
    LookupTrickyCases, StageTable,
    ::testing::Values(
        StageRow{
            R"([{"$lookup": {"from": "F", "localField": "x", "foreignField": "k", "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"_id": 0}])", R"([{"ids": [1, 2]}])"},
        StageRow{
            R"([{"$lookup": {"from": "F", "localField": "x", "foreignField": "k", "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"x": 1}, {"x": [2, 9]}, {"x": 1.0}])", R"([{"ids": [3, 4]}, {"ids": [4]}, {"ids": [3, 4]}])"},
        StageRow{R"([{"$lookup": {"from": "Nope", "localField": "x", "foreignField": "k", "as": "m"}}])",
                 R"([{"_id": 0}])", R"([{"_id": 0, "m": []}])"}));

INSTANTIATE_TEST_SUITE_P(
    Lookup, StageTable,
    ::testing::Values(
        // $lookup with let and a sub-pipeline; $$NOW is the command's
        StageRow{
            R"([{"$lookup": {"from": "G", "let": {"want": "$w"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$x", "$$want"]}}}, {"$project": {"_id": 1, "t": {"$toString": "$$NOW"}}}], "as": "m"}}])",
            R"([{"w": "b"}])", R"([{"w": "b", "m": [{"_id": 11, "t": "2024-03-05T20:00:00.000Z"}]}])"},
        StageRow{R"([{"$lookup": {"from": "G", "pipeline": [{"$count": "n"}], "as": "m"}}])", R"([{}])",
                 R"([{"m": [{"n": 2}]}])"},
        // the hash-joined form: aggregation equality (missing apart from null, no array traversal)
        StageRow{
            R"([{"$lookup": {"from": "F", "let": {"v": "$x"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$k", "$$v"]}, {"$gt": ["$_id", 0]}]}}}], "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"x": null}, {}, {"x": 1.0}, {"x": [1, 2]}, {"x": 2}])",
            R"([{"ids": [1]}, {"ids": [2]}, {"ids": [3]}, {"ids": [4]}, {"ids": []}])"},
        StageRow{
            R"([{"$lookup": {"from": "F", "let": {"v": "$x"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$$v", "$k"]}}}, {"$project": {"_id": 1, "v": "$$v"}}], "as": "m"}}, {"$project": {"_id": 0, "m": 1}}])",
            R"([{}])", R"([{"m": [{"_id": 2}]}])"},
        // a sub-pipeline's $match after $addFields: terms that read no added field filter first,
        // a term that reads one sees the added value
        StageRow{
            R"([{"$lookup": {"from": "G", "let": {"v": "$w"}, "pipeline": [{"$addFields": {"d": {"$add": ["$_id", 10]}}}, {"$match": {"$expr": {"$and": [{"$eq": ["$x", "$$v"]}, {"$gt": ["$d", 20]}]}}}, {"$project": {"_id": 1, "d": 1}}], "as": "m"}}, {"$project": {"_id": 0, "m": 1}}])",
            R"([{"w": "b"}, {"w": "a"}, {"w": "z"}])", R"([{"m": [{"_id": 11, "d": 21}]}, {"m": []}, {"m": []}])"},
        StageRow{
            R"([{"$lookup": {"from": "G", "let": {"v": "$w"}, "pipeline": [{"$addFields": {"x": "b"}}, {"$match": {"$expr": {"$and": [{"$eq": ["$x", "$$v"]}]}}}, {"$project": {"_id": 1}}], "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"w": "b"}, {"w": "a"}])", R"([{"ids": [10, 11]}, {"ids": []}])"}));

// A stand-in for the server's index probes over a Store: the documents matching
// {field: {$in: values}} (the matcher's query equality), each with its place and bytes. Refuses
// (nullopt) what the server's indexes refuse; `everything` instead answers every document,
// as an index may answer more than asked.
struct Probes {
  Store* store;
  bool everything = false;
  std::vector<std::string> asked;                   // "coll.field=values" per probe
  std::vector<std::shared_ptr<std::string>> bytes;  // alive for the test
  std::optional<EvalEnv::IndexHits> operator()(const std::string& db, const std::string& coll, const std::string& field,
                                               const core::Array& values) {
    asked.push_back(coll + "." + field + "=" + JV(core::Value(values)));
    EvalEnv::IndexHits out;
    auto it = store->colls.find(db + "." + coll);
    if (it == store->colls.end()) return out;
    for (auto& v : values)
      if (!everything &&
          (v.is_array() || v.is_document() || v.is_opaque() || (v.is_double() && std::isnan(v.as_double()))))
        return std::nullopt;
    std::optional<Matcher> m;
    if (!everything) m.emplace(core::Document{{field, core::Document{{"$in", core::Value(values)}}}});
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (m && !m->matches(it->second[i])) continue;
      bytes.push_back(std::make_shared<std::string>(core::to_bson_bytes(it->second[i])));
      out.pos.push_back(i);
      out.bytes.push_back(*bytes.back());
    }
    return out;
  }
};

EvalEnv::Stored stored_of(const Docs& ds, std::shared_ptr<std::vector<std::string>>& keep) {
  keep = std::make_shared<std::vector<std::string>>();
  for (auto& d : ds) keep->push_back(core::to_bson_bytes(d));
  EvalEnv::Stored out;
  for (auto& b : *keep) out.bytes.emplace_back(b);
  out.keep = keep;
  return out;
}

// read_stored over a Store (nullptr for a name it lacks, as for a view or a missing name).
void serve_bytes(EvalEnv& env, Store& s, int* reads = nullptr) {
  env.read_stored = [&s, reads](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
    auto it = s.colls.find(db + "." + c);
    if (it == s.colls.end()) return nullptr;
    if (reads) ++*reads;
    std::shared_ptr<std::vector<std::string>> keep;
    return std::make_shared<EvalEnv::Stored>(stored_of(it->second, keep));
  };
}

TEST(Pipeline, LookupServedByAnIndex) {
  // One probe per run for the local values of every input document, each value once (1 and 1.0
  // are one key); hits the index gives beyond them join nowhere; a later lookup on the same
  // field probes only the values not asked for before.
  Store s;
  s.colls["trade.LivePrice"] =
      docs(R"([{"_id": 26000, "Price": 1.5}, {"_id": 1, "Price": 2.5}, {"_id": 2, "Price": 3.5},
                                        {"_id": 99, "Price": 0}])");
  EvalEnv env;
  env.db = "trade";
  Probes probes{&s, false, {}, {}};
  env.lookup_index = std::ref(probes);
  Pipeline p(V(R"([{"$lookup": {"from": "LivePrice", "localField": "t", "foreignField": "_id", "as": "lp"}},
                   {"$lookup": {"from": "LivePrice", "localField": "t", "foreignField": "_id", "as": "again"}},
                   {"$set": {"u": [26000, 99]}},
                   {"$lookup": {"from": "LivePrice", "localField": "u", "foreignField": "_id", "as": "next"}},
                   {"$project": {"_id": 0, "lp": "$lp.Price", "again": "$again.Price", "next": "$next.Price"}}])")
                 .as_array());
  auto out = p.run(docs(R"([{"t": 26000}, {"t": [1, 2]}, {"t": 1.0}, {"t": 1}])"), env);
  EXPECT_EQ(
      J(out),
      J(docs(
          R"([{"lp": [1.5], "again": [1.5], "next": [1.5, 0]}, {"lp": [2.5, 3.5], "again": [2.5, 3.5], "next": [1.5, 0]},
                               {"lp": [2.5], "again": [2.5], "next": [1.5, 0]}, {"lp": [2.5], "again": [2.5], "next": [1.5, 0]}])")));
  ASSERT_EQ(probes.asked.size(), 2u);
  EXPECT_EQ(probes.asked[0], "LivePrice._id=" + JV(V("[26000, 1, 2]")));
  EXPECT_EQ(probes.asked[1], "LivePrice._id=" + JV(V("[99]")));
}

TEST(Pipeline, LookupRowsWithEqualKeysKeepTheirOwnResults) {
  // Rows joining the same documents may share them, but what a later stage writes into one
  // row's joined documents stays in that row, however the join was served.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1, "k": "a", "p": 10}, {"_id": 2, "k": "a", "p": 20}])");
  const std::string pipeline = R"([{"$lookup": {"from": "F", "localField": "w", "foreignField": "k", "as": "m"}},
      {"$set": {"m.row": "$_id"}}, {"$unwind": "$m"}, {"$set": {"m.p": {"$add": ["$m.p", "$_id"]}}}, {"$project": {"_id": 0, "m": 1}}])";
  const std::string want =
      J(docs(R"([{"m": {"_id": 1, "k": "a", "p": 11, "row": 1}}, {"m": {"_id": 2, "k": "a", "p": 21, "row": 1}},
                                      {"m": {"_id": 1, "k": "a", "p": 12, "row": 2}}, {"m": {"_id": 2, "k": "a", "p": 22, "row": 2}}])"));
  const Docs input = docs(R"([{"_id": 1, "w": "a"}, {"_id": 2, "w": "a"}])");
  Pipeline p(V(pipeline).as_array());
  EXPECT_EQ(J(p.run(input, s.env())), want) << "parsed";
  EvalEnv bytes = s.env();
  bytes.read = nullptr;
  serve_bytes(bytes, s);
  EXPECT_EQ(J(p.run(input, bytes)), want) << "bytes";
  EvalEnv indexed = s.env();
  indexed.read = nullptr;
  Probes probes{&s, false, {}, {}};
  indexed.lookup_index = std::ref(probes);
  EXPECT_EQ(J(p.run(input, indexed)), want) << "index";
  EXPECT_EQ(J(p.run(input, indexed)), want) << "index, again";
}

// The equality form answers alike whether the documents come parsed, as stored bytes, from an
// index, or from an index answering more than asked: numbers across types, null and missing,
// arrays on both sides, nested and dotted paths, duplicates, values no index serves.
struct EqualityRow {
  std::string lookup;  // the $lookup's other arguments
};
class LookupEquality : public ::testing::TestWithParam<EqualityRow> {};

TEST_P(LookupEquality, AnswersAlikeHoweverServed) {
  Store s;
  s.colls["trade.F"] =
      docs(R"([{"_id": 1, "k": 1}, {"_id": 2, "k": 1.0}, {"_id": 3, "k": {"$numberLong": "1"}}, {"_id": 4, "k": null},
      {"_id": 5}, {"_id": 6, "k": [1, 2]}, {"_id": 7, "k": "1"}, {"_id": 8, "k": [[1], 3]}, {"_id": 9, "k": {"a": 1}},
      {"_id": 10, "k": []}, {"_id": 11, "k": 2, "n": {"m": 1}}, {"_id": 12, "n": [{"m": 1}, {"m": [2, 3]}, {}]},
      {"_id": 13, "n": {"m": null}}, {"_id": 14, "n": [1, 2]}, {"_id": 15, "k": 1, "n": {"m": [1, 1]}},
      {"_id": 16, "k": {"$numberDouble": "NaN"}}, {"_id": 17, "k": {"$date": "2024-03-05T00:00:00Z"}},
      {"_id": 18, "k": {"$oid": "65f000000000000000000001"}}, {"_id": 19, "k": true}, {"_id": 20, "k": [null]},
      {"_id": 21, "k": {"$numberDecimal": "1"}}, {"_id": 22, "k": [{"a": 1}, "x"]}, {"_id": 23, "k": "x"}])");
  s.colls["trade.G"] = docs(R"([{"_id": "g1", "g": 1}, {"_id": "g2", "g": [2, "x"]}, {"_id": "g3"}])");
  const Docs input =
      docs(R"([{"x": 1}, {"x": 1.0}, {"x": {"$numberLong": "1"}}, {"x": null}, {}, {"x": [1, 2]}, {"x": []},
      {"x": [[1]]}, {"x": {"a": 1}}, {"x": "1"}, {"x": 3}, {"x": {"$numberDouble": "NaN"}}, {"x": [1, 1, 2]}, {"x": 2},
      {"x": {"$date": "2024-03-05T00:00:00Z"}}, {"x": {"$oid": "65f000000000000000000001"}}, {"x": true}, {"x": [null]},
      {"x": {"$numberDecimal": "1.0"}}, {"x": {"$regularExpression": {"pattern": "^x", "options": ""}}}, {"x": "x"}, {"y": [{"z": 1}, {"z": 2}]}, {"y": {"z": null}},
      {"y": [{"z": [3]}, {}]}, {"y": 5}])");
  const std::string pipeline = R"([{"$lookup": {"as": "m", )" + GetParam().lookup + R"(}},
      {"$project": {"_id": 0, "ids": {"$map": {"input": "$m", "in": "$$this._id"}}, "v": "$m.v", "g": "$m.m._id"}}])";
  Pipeline p(V(pipeline).as_array());
  const std::string parsed = J(p.run(input, s.env()));

  EvalEnv bytes = s.env();
  bytes.read = nullptr;
  int reads = 0;
  serve_bytes(bytes, s, &reads);
  EXPECT_EQ(J(p.run(input, bytes)), parsed) << "bytes";

  EvalEnv indexed = s.env();
  indexed.read = nullptr;
  serve_bytes(indexed, s);  // for what the index refuses
  Probes probes{&s, false, {}, {}};
  indexed.lookup_index = std::ref(probes);
  EXPECT_EQ(J(p.run(input, indexed)), parsed) << "index";
  // One value the index refuses sends the whole run to the bytes: one document per run too.
  const Docs each_parsed = p.run(input, s.env());
  for (size_t i = 0; i < input.size(); ++i)
    EXPECT_EQ(J(p.run(Docs{input[i]}, indexed)), J(Docs{each_parsed[i]})) << "index, alone: " << J(Docs{input[i]});

  EvalEnv wide = s.env();
  wide.read = nullptr;
  Probes all{&s, true, {}, {}};
  wide.lookup_index = std::ref(all);
  EXPECT_EQ(J(p.run(input, wide)), parsed) << "index answering more";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LookupEquality,
    ::testing::Values(EqualityRow{R"("from": "F", "localField": "x", "foreignField": "k")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "n.m")"},
                      EqualityRow{R"("from": "F", "localField": "y.z", "foreignField": "k")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "_id")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "n.0.m")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "k", "let": {"v": "$x"},
                                     "pipeline": [{"$addFields": {"v": "$$v"}}])"},
                      EqualityRow{R"("from": "G", "localField": "x", "foreignField": "g", "pipeline": [
                                     {"$lookup": {"from": "F", "localField": "g", "foreignField": "k", "as": "m"}}])"},
                      EqualityRow{R"("from": "Nope", "localField": "x", "foreignField": "k")"}));

TEST(Pipeline, LookupEqualityOnBytesParsesOnlyWhatJoins) {
  // Keys come from the bytes, once per run however many lookups read them; only the joined
  // documents are parsed.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1, "k": "a"}, {"_id": 2, "k": "b"}, {"_id": 3, "k": "a"}])");
  EvalEnv env = s.env();
  env.read = nullptr;
  int reads = 0;
  std::vector<size_t> parsed;
  std::shared_ptr<std::vector<std::string>> keep;
  env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
    ++reads;
    auto out = std::make_shared<EvalEnv::Stored>(stored_of(s.colls[db + "." + c], keep));
    out->parse = [&, k = keep](size_t i) {
      parsed.push_back(i);
      return core::from_bson(reinterpret_cast<const uint8_t*>((*k)[i].data()), (*k)[i].size());
    };
    return out;
  };
  Pipeline p(V(R"([{"$lookup": {"from": "F", "localField": "w", "foreignField": "k", "as": "m"}},
                   {"$lookup": {"from": "F", "localField": "w", "foreignField": "k", "as": "again"}},
                   {"$project": {"_id": 0, "m": "$m._id", "again": "$again._id"}}])")
                 .as_array());
  auto out = p.run(docs(R"([{"w": "a"}, {"w": "c"}, {"w": "a"}])"), env);
  EXPECT_EQ(J(out),
            J(docs(R"([{"m": [1, 3], "again": [1, 3]}, {"m": [], "again": []}, {"m": [1, 3], "again": [1, 3]}])")));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(parsed, (std::vector<size_t>{0, 2}));
}

TEST(Pipeline, LookupPrefixWithoutVariablesRunsOnce) {
  // The $group reads no lookup variable, so it runs once; the $match after it per document.
  Store s;
  s.colls["trade.F"] = docs(R"([{"k": "a", "n": 1}, {"k": "a", "n": 2}, {"k": "b", "n": 5}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"want": "$w"}, "pipeline": [
                       {"$group": {"_id": "$k", "t": {"$sum": "$n"}}}, {"$match": {"$expr": {"$eq": ["$_id", "$$want"]}}}], "as": "m"}},
                     {"$project": {"_id": 0, "w": 1, "m": 1}}])",
                 docs(R"([{"w": "a"}, {"w": "b"}, {"w": "c"}])"), &s);
  EXPECT_EQ(
      J(out),
      J(docs(
          R"([{"w": "a", "m": [{"_id": "a", "t": 3}]}, {"w": "b", "m": [{"_id": "b", "t": 5}]}, {"w": "c", "m": []}])")));
}

TEST(Pipeline, LookupResultsSharedByEqualVariablesOnly) {
  // Rows with the same variable values share one computed result, and a later stage that writes
  // into one row's result leaves the others' alone; 1 and 1.0 are different values here.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 7, "k": 1}, {"_id": 8, "k": 2}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [
                       {"$match": {"$expr": {"$eq": ["$k", "$$v"]}}}, {"$addFields": {"seen": "$$v"}}], "as": "m"}},
                     {"$set": {"m.mark": "$_id"}}])",
                 docs(R"([{"_id": "a", "w": 1}, {"_id": "b", "w": 1.0}, {"_id": "c", "w": 1}, {"_id": "d"}])"), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": "a", "w": 1, "m": [{"_id": 7, "k": 1, "seen": 1, "mark": "a"}]},
                               {"_id": "b", "w": 1.0, "m": [{"_id": 7, "k": 1, "seen": 1.0, "mark": "b"}]},
                               {"_id": "c", "w": 1, "m": [{"_id": 7, "k": 1, "seen": 1, "mark": "c"}]},
                               {"_id": "d", "m": []}])")));
}

TEST(Pipeline, NestedLookupsShareTheirIndexesAcrossSubPipelineRuns) {
  // The inner lookups run once per outer document; their hash indexes and the variable-free
  // prefix are built on the first run and must serve every later one with the same answers.
  Store s;
  s.colls["trade.F"] =
      docs(R"([{"_id": 1, "k": "a", "g": 10}, {"_id": 2, "k": "b", "g": [10, 11]}, {"_id": 3, "k": "b"}])");
  s.colls["trade.G"] = docs(R"([{"_id": 10, "p": 1.5}, {"_id": 11, "p": 2.5}, {"_id": null, "p": 0}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"w": "$w"}, "pipeline": [
                       {"$match": {"$expr": {"$eq": ["$k", "$$w"]}}},
                       {"$lookup": {"from": "G", "localField": "g", "foreignField": "_id", "as": "gs"}},
                       {"$lookup": {"from": "G", "let": {"x": "$_id"}, "pipeline": [{"$sort": {"p": -1}}, {"$limit": 1},
                                    {"$project": {"_id": 0, "p": 1, "x": "$$x"}}], "as": "top"}},
                       {"$project": {"_id": 1, "ps": "$gs.p", "top": 1}}], "as": "m"}},
                     {"$project": {"_id": 0}}])",
                 docs(R"([{"w": "a"}, {"w": "b"}, {"w": "c"}])"), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"w": "a", "m": [{"_id": 1, "top": [{"p": 2.5, "x": 1}], "ps": [1.5]}]},
                               {"w": "b", "m": [{"_id": 2, "top": [{"p": 2.5, "x": 2}], "ps": [1.5, 2.5]},
                                                {"_id": 3, "top": [{"p": 2.5, "x": 3}], "ps": [0]}]},
                               {"w": "c", "m": []}])")));
}

TEST(Pipeline, LookupJoinOnStoredBytesAnswersAsOnParsedDocuments) {
  // The join keys read from stored bytes must pair documents exactly as the parsed path does:
  // missing only with missing, null only with null, 1 with 1.0 and 1L, an array only with an
  // equal array; the rest of the $match still applies.
  Store s;
  s.colls["trade.F"] = docs(
      R"([{"_id": 1, "k": 1, "t": "x"}, {"_id": 2, "k": 1.0, "t": "y"}, {"_id": 3, "k": {"$numberLong": "1"}, "t": "x"},
                                {"_id": 4, "k": null, "t": "x"}, {"_id": 5, "t": "x"}, {"_id": 6, "k": [1, 2], "t": "x"},
                                {"_id": 7, "k": "1", "t": "x"}])");
  const std::string pipeline = R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [
      {"$match": {"$expr": {"$and": [{"$eq": ["$k", "$$v"]}, {"$eq": ["$t", "x"]}]}}}, {"$project": {"_id": 1}}], "as": "m"}},
      {"$project": {"_id": 0}}])";
  const Docs input = docs(R"([{"w": 1}, {"w": 1.0}, {"w": null}, {}, {"w": [1, 2]}, {"w": "1"}, {"w": 3}])");
  Pipeline p(V(pipeline).as_array());
  auto parsed = p.run(input, s.env());
  EvalEnv env = s.env();
  int stored_reads = 0;
  env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
    ++stored_reads;
    auto bytes = std::make_shared<std::vector<std::string>>();
    for (auto& d : s.colls[db + "." + c]) bytes->push_back(core::to_bson_bytes(d));
    auto out = std::make_shared<EvalEnv::Stored>();
    for (auto& b : *bytes) out->bytes.emplace_back(b);
    out->keep = bytes;
    return out;
  };
  env.read = nullptr;  // the stored form must serve every row on its own
  auto stored = p.run(input, env);
  EXPECT_EQ(stored_reads, 1);
  EXPECT_EQ(J(stored), J(parsed));
  EXPECT_EQ(J(parsed), J(docs(R"([{"w": 1, "m": [{"_id": 1}, {"_id": 3}]}, {"w": 1.0, "m": [{"_id": 1}, {"_id": 3}]},
                                  {"w": null, "m": [{"_id": 4}]}, {"m": [{"_id": 5}]}, {"w": [1, 2], "m": [{"_id": 6}]},
                                  {"w": "1", "m": [{"_id": 7}]}, {"w": 3, "m": []}])")));
}

TEST(Pipeline, LookupParsingOnlyTheFieldsItReadsAnswersAsOnWholeDocuments) {
  // Over checked stored bytes a join parses only the fields its sub-pipeline can observe: every
  // sub-pipeline here must answer exactly as over whole documents (values, field order, which
  // documents), whether it ends in a stage that builds new documents or hands whole ones on.
  Store s;
  s.colls["trade.F"] = docs(R"([
      {"_id": 1, "k": "a", "t": "x", "n": 2, "o": {"p": 1}, "z": [1, 2]},
      {"k": "a", "_id": 2, "n": 3, "t": "y", "z": "s"},
      {"_id": 3, "t": "x", "k": "a", "q": null},
      {"_id": 4, "k": "b", "t": "x", "n": 7, "k": "c"},
      {"_id": 5, "k": "b", "n": {"$numberLong": "9"}, "t": "x", "extra": true}])");
  const char* join = R"({"$match": {"$expr": {"$and": [{"$eq": ["$k", "$$v"]}, {"$ne": ["$t", "none"]}]}}})";
  const char* rests[] = {
      R"({"$count": "c"})",
      R"({"$group": {"_id": "$t", "s": {"$sum": "$n"}, "f": {"$first": "$o.p"}}})",
      R"({"$project": {"n": 1, "t": 1}})",
      R"({"$project": {"_id": 0, "t": 1, "m": "$n"}})",
      R"({"$addFields": {"n": {"$add": ["$n", 1]}, "w": 1}}, {"$project": {"w": 1, "n": 1, "_id": 0}})",
      R"({"$set": {"t": "$$REMOVE"}}, {"$project": {"t": 1, "z": 1}})",
      R"({"$unset": "n"}, {"$project": {"_id": 0, "z": 1}})",
      R"({"$project": {"n": 0}})",
      R"({"$sort": {"n": -1}}, {"$project": {"_id": 1}})",
      R"({"$unwind": {"path": "$z", "includeArrayIndex": "i"}}, {"$project": {"z": 1, "i": 1}})",
      R"({"$group": {"_id": null, "d": {"$push": "$$ROOT"}}})",
      R"({"$replaceRoot": {"newRoot": {"x": "$$CURRENT"}}})",
      R"({"$project": {"r": {"$getField": "extra"}}})",
      R"({"$project": {"r": {"$let": {"vars": {"CURRENT": "$o"}, "in": "$p"}}}})",
      R"({"$project": {"e": {"$map": {"input": [1], "as": "CURRENT", "in": "$extra"}}}})",
      R"({"$match": {"extra": {"$exists": false}}}, {"$count": "c"})",
      R"({"$addFields": {"m": 1}})",
      R"({"$limit": 1})",
      R"({"$lookup": {"from": "F", "localField": "n", "foreignField": "n", "as": "self"}}, {"$project": {"self._id": 1}})",
  };
  // Rows with equal "w" and another "x" join the same documents again (no shared result): a
  // document is parsed for its first use and kept from its second.
  const Docs input =
      docs(R"([{"w": "a", "x": 1}, {"w": "b"}, {"w": "a", "x": 2}, {"w": "c"}, {"w": "none"}, {"w": "a", "x": 3}])");
  auto lookup = [&](const std::string& rest, const char* as) {
    return std::string(R"({"$lookup": {"from": "F", "let": {"v": "$w", "u": "$x"}, "pipeline": [)") + join + ", " +
           rest + R"(], "as": ")" + as + "\"}}";
  };
  std::vector<std::string> pipelines;
  for (const char* rest : rests) pipelines.push_back("[" + lookup(rest, "m") + R"(, {"$project": {"_id": 0}}])");
  // Lookups of one collection reading different fields, in one pipeline and nested in $facet.
  pipelines.push_back("[" + lookup(rests[0], "a") + ", " + lookup(rests[3], "b") + ", " + lookup(rests[16], "c") + "]");
  pipelines.push_back(R"([{"$facet": {"x": [)" + lookup(rests[2], "a") + R"(], "y": [)" + lookup(rests[5], "b") +
                      "]}}]");
  for (const std::string& pipeline : pipelines) {
    SCOPED_TRACE(pipeline);
    Pipeline p(V(pipeline).as_array());
    auto whole = p.run(input, s.env());
    EvalEnv env = s.env();
    auto stored_docs = std::make_shared<Docs>(s.colls["trade.F"]);
    env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
      if (db + "." + c != "trade.F") return nullptr;
      auto bytes = std::make_shared<std::vector<std::string>>();
      for (auto& d : *stored_docs) bytes->push_back(core::to_bson_bytes(d));
      auto out = std::make_shared<EvalEnv::Stored>();
      for (auto& b : *bytes) out->bytes.emplace_back(b);
      out->parse = [bytes](size_t i) {
        return core::from_bson(reinterpret_cast<const uint8_t*>((*bytes)[i].data()), (*bytes)[i].size());
      };
      out->keep = bytes;
      return out;
    };
    EXPECT_EQ(J(p.run(input, env)), J(whole));
  }
}

TEST(Pipeline, InnerLookupResultsAreKeptApartByTheVariablesOfEnclosingLookups) {
  // The inner lookup has no variables of its own but reads the outer one: its results, kept for
  // the whole command, must not be handed to a row with another outer value.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1}])");
  s.colls["trade.G"] = docs(R"([{"_id": 2}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"o": "$w"}, "pipeline": [
                       {"$lookup": {"from": "G", "pipeline": [{"$project": {"_id": 0, "x": "$$o"}}], "as": "inner"}},
                       {"$lookup": {"from": "G", "let": {"o": 5}, "pipeline": [{"$project": {"_id": 0, "x": "$$o"}}], "as": "own"}}],
                     "as": "m"}}, {"$project": {"_id": 0}}])",
                 docs(R"([{"w": 1}, {"w": 2}, {"w": 1}])"), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"w": 1, "m": [{"_id": 1, "inner": [{"x": 1}], "own": [{"x": 5}]}]},
                               {"w": 2, "m": [{"_id": 1, "inner": [{"x": 2}], "own": [{"x": 5}]}]},
                               {"w": 1, "m": [{"_id": 1, "inner": [{"x": 1}], "own": [{"x": 5}]}]}])")));
}

}  // namespace
}  // namespace docstore::query
