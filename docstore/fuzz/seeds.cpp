// Writes the fuzz targets' seed inputs: hand-made wire messages, filters, updates and pipelines,
// and the documents of the BSON corpus (read where it lies, never copied into the tree).
// Usage: docstore_fuzz_seeds <out-dir> [bson-corpus-dir]
// Creates <out-dir>/message, <out-dir>/bson, <out-dir>/query and <out-dir>/paths.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/value/value.h"
#include "docstore/crc32c.h"
#include "docstore/fuzz/fuzz_input.h"
#include "docstore/fuzz/messages.h"
#include "docstore/wire.h"

namespace fs = std::filesystem;
using docstore::fuzz::op_msg;
using docstore::fuzz::op_query;

namespace {

std::string bson(const std::string& json) { return core::to_bson_bytes(core::from_json(json)); }

// Turns two hex digits at a time into one byte, so "0500" gives the bytes 5 and 0. An odd last
// digit is dropped, and std::stoi throws on a pair it cannot read as a number.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// An array of stages as the document fuzz_query reads: keys "0", "1", ...
std::string stages(const std::string& json_array) {
  // The array is wrapped under a key because from_json gives back a Document, which a bare array
  // is not.
  core::Document wrapped = core::from_json("{\"p\": " + json_array + "}");
  core::Document d;
  size_t i = 0;
  // fuzz_query's run_pipeline ignores the keys and takes the values in order, so the order of the
  // appends is the order of the stages.
  for (const auto& v : wrapped.at("p").as_array()) d.append(std::to_string(i++), v);
  return core::to_bson_bytes(d);
}

// Writes the inputs of one corpus directory, one file per input. The directory is made on
// construction, so it exists even if nothing is put into it. A second put under the same name
// replaces the file but still raises the count, so names have to be distinct for count() to equal
// the number of files.
class Writer {
 public:
  explicit Writer(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  void put(const std::string& name, const std::string& bytes) {
    // Binary mode keeps the bytes as they are; the temporary stream is flushed and closed at the
    // end of the statement.
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ++n_;
  }
  size_t count() const { return n_; }

 private:
  fs::path dir_;
  size_t n_ = 0;
};

// Seeds are named by position, filter-0 to filter-8, so an entry added in the middle renames those
// after it. Several entries are fitted to fuzz_query's fixed documents and environment: "$$v" is
// the variable its make_env defines, and the $size filter with _id 1 or "k" matches just the first
// document, whose array has three elements.
const char* const kFilters[] = {
    R"({"a": 1})",
    R"({"a.b": {"$gt": 1}, "s": {"$type": "string"}})",
    R"({"$or": [{"s": {"$regex": "^a", "$options": "i"}}, {"d.x": {"$lte": 2}}]})",
    R"({"a": {"$elemMatch": {"b": {"$exists": true}}}})",
    R"({"$expr": {"$gt": ["$n", {"$add": [1, "$$v"]}]}})",
    R"({"a": {"$size": 3}, "_id": {"$in": [1, "k"]}})",
    R"({"$nor": [{"a": {"$all": [1]}}], "d": {"$mod": [2, 1]}})",
    R"({"t": {"$gte": {"$date": "2026-01-01T00:00:00Z"}}, "a": {"$not": {"$eq": 1}}})",
    R"({"s": {"$nin": [null]}, "$and": [{"o": {"$exists": true}}, {"n": {"$ne": 4}}]})",
};

// An entry is either the update itself or a statement with the update under "u". The statement
// form is needed where the update depends on more: "a.$" takes its position from the filter in
// "q", and "a.$[e].b" takes its elements from arrayFilters. It also carries the update written as
// an array of stages, since the outermost value has to be a document.
const char* const kUpdates[] = {
    R"({"$set": {"x": 1, "d.y": [1]}, "$inc": {"n": 2}})",
    R"({"$unset": {"s": ""}, "$push": {"a": {"$each": [5], "$slice": -2, "$position": 0}}})",
    R"({"u": {"$set": {"a.$[e].b": 9}}, "arrayFilters": [{"e.b": 2}]})",
    R"({"u": {"$inc": {"a.$": 1}}, "q": {"a": 1}})",
    R"({"$setOnInsert": {"z": 1}, "$currentDate": {"t": true}})",
    R"({"$addToSet": {"a": 1}, "$pull": {"a": {"b": 2}}, "$pop": {"d": 1}})",
    R"({"$rename": {"s": "ss"}, "$min": {"n": 1}, "$max": {"d.x": 9}, "$mul": {"d.x": 2}})",
    R"({"u": [{"$set": {"m": {"$concat": ["$s", "!"]}}}, {"$unset": "a"}], "q": {"_id": 1}})",
    R"({"x": 1, "y": {"z": [1, 2]}})",
    R"({"$bit": {"n": {"and": 1}}, "$set": {"a.5": 1}})",
};

// {q: filter, p: projection} as fuzz_query's projection mode reads it.
const char* const kProjections[] = {
    R"({"q": {"a": 1}, "p": {"a.$": 1}})",
    R"({"q": {"a.b.c": 1}, "p": {"a.b.$": 1, "s": 1}})",
    R"({"q": {"a": {"$elemMatch": {"b": 2}}}, "p": {"a.$": 1, "_id": 0}})",
    R"({"p": {"a": {"$elemMatch": {"b": {"$gt": 1}}}, "s": 1}})",
    R"({"p": {"a": {"$elemMatch": {"$gte": 1}}, "d": 0}})",
    R"({"p": {"a": {"$slice": [1, 2]}, "n": {"$concat": ["$s", "x"]}}})",
    R"({"p": {"a.b": 1, "d.x": 1, "_id": 0}})",
};

// These are arrays, so they go through stages() and not bson(). The collection "c" in $lookup and
// $unionWith is served by fuzz_query's env.read, which returns the fixed documents again for a
// name other than "empty"; a join on _id therefore finds partners.
const char* const kPipelines[] = {
    R"([{"$match": {"a": 1}}, {"$group": {"_id": "$s", "n": {"$sum": 1}, "m": {"$max": "$d.x"}}}])",
    R"([{"$addFields": {"y": {"$cond": [{"$gt": ["$n", 1]}, "$s", null]}}}, {"$unwind": {"path": "$a", "includeArrayIndex": "i"}}, {"$sort": {"i": -1}}, {"$limit": 2}])",
    R"([{"$lookup": {"from": "c", "localField": "_id", "foreignField": "_id", "as": "j"}}, {"$project": {"j._id": 1, "s": 1}}])",
    R"([{"$lookup": {"from": "c", "let": {"x": "$_id"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$x"]}}}], "as": "j"}}])",
    R"([{"$facet": {"a": [{"$count": "n"}], "b": [{"$sortByCount": "$s"}]}}])",
    R"([{"$bucket": {"groupBy": "$n", "boundaries": [0, 5, 10], "default": "o"}}])",
    R"([{"$unionWith": "c"}, {"$replaceRoot": {"newRoot": {"$mergeObjects": ["$d", {"k": "$_id"}]}}}])",
    R"([{"$set": {"ds": {"$dateToString": {"date": "$t", "format": "%Y-%m-%d %H:%M", "timezone": "Asia/Kolkata"}}, "r": {"$round": [{"$divide": ["$n", 3]}, 2]}}}])",
    R"([{"$project": {"f": {"$filter": {"input": "$a", "as": "e", "cond": {"$isNumber": "$$e"}}}, "m": {"$map": {"input": {"$range": [0, 3]}, "in": {"$multiply": ["$$this", 2]}}}}}])",
    R"([{"$group": {"_id": null, "p": {"$push": "$s"}, "f": {"$first": "$a"}, "avg": {"$avg": "$n"}}}, {"$skip": 0}])",
    R"([{"$match": {}}, {"$sample": {"size": 2}}, {"$unset": ["s"]}])",
    R"([{"$set": {"x": {"$switch": {"branches": [{"case": {"$eq": ["$s", "abc"]}, "then": 1}], "default": 0}}, "y": {"$substrCP": ["$s", 0, 2]}, "z": {"$toString": "$n"}}}])",
    R"([{"$set": {"p": {"$dateFromParts": {"year": 2026, "month": 12, "day": 27}}, "q": {"$dateAdd": {"startDate": "$t", "unit": "day", "amount": 1}}}}, {"$out": "o"}])",
};

// Hand-made traffic of one connection: each entry is one input (messages back to back).
std::vector<std::pair<std::string, std::string>> hand_made_messages() {
  std::vector<std::pair<std::string, std::string>> out;
  // Flags 0 means no checksum is appended; the whole command travels in the kind-0 body.
  auto cmd = [](const std::string& json) { return op_msg(0, bson(json)); };
  // The field a holds a number, an array and a document in turn, and the third document has no
  // _id, so an insert of the three also covers the case where the client sends none.
  const std::vector<std::string> docs = {bson(R"({"_id": 1, "a": 1, "s": "x"})"),
                                         bson(R"({"_id": 2, "a": [1, 2], "d": {"b": 1.5}})"),
                                         bson(R"({"a": {"b": "c"}, "t": {"$date": "2026-12-27T09:15:00Z"}})")};
  // Put first in the entries that work on collection c, so that the commands after it have
  // documents to find.
  const std::string insert = op_msg(0, bson(R"({"insert": "c", "$db": "t"})"), {{"documents", docs}});

  out.emplace_back("hello",
                   cmd(R"({"hello": 1, "helloOk": true, "$db": "admin", "client": {"driver": {"name": "d"}}})"));
  // Flag bit 0 makes op_msg append the CRC.
  out.emplace_back("ping-checksum", op_msg(1, bson(R"({"ping": 1, "$db": "admin"})")));
  // Flag value 2 is bit 1, moreToCome: the sender expects no reply, which goes with the write
  // concern w: 0.
  out.emplace_back("insert-more-to-come",
                   op_msg(2, bson(R"({"insert": "c", "$db": "t", "writeConcern": {"w": 0}})"), {{"documents", docs}}));
  out.emplace_back("op-query-ismaster", op_query("admin.$cmd", bson(R"({"isMaster": 1, "helloOk": true})")));
  // The same handshake in its other legacy shape, with the command nested under $query beside a
  // read preference, and its name in lower case.
  out.emplace_back(
      "op-query-wrapped",
      op_query("admin.$cmd", bson(R"({"$query": {"ismaster": 1}, "$readPreference": {"mode": "primary"}})")));
  // The namespace is a plain collection and not "$cmd", so this takes the path for an OP_QUERY
  // that does not address the command namespace.
  out.emplace_back("op-query-collection", op_query("t.c", bson(R"({"find": "c"})")));
  out.emplace_back("sasl-start", cmd(R"({"saslStart": 1, "mechanism": "SCRAM-SHA-256", "$db": "admin",
      "payload": {"$binary": {"base64": "biwsbj11LHI9YWJj", "subType": "00"}}, "options": {"skipEmptyExchange": true}})"));
  // The update sequence carries two statements, one with operators and one with a pipeline, so a
  // single message reaches both forms. The delete of _id 2 comes after them, and count and
  // distinct then run on what is left.
  out.emplace_back(
      "crud",
      insert +
          cmd(R"({"find": "c", "filter": {"a": {"$gte": 1}}, "sort": {"a": -1}, "projection": {"a": 1}, "batchSize": 1, "$db": "t"})") +
          op_msg(0, bson(R"({"update": "c", "ordered": false, "$db": "t"})"),
                 {{"updates",
                   {bson(R"({"q": {"_id": 1}, "u": {"$set": {"b": 2}, "$inc": {"a": 1}}, "upsert": true})"),
                    bson(R"({"q": {"a": 1}, "u": [{"$set": {"c": "$a"}}], "multi": true})")}}}) +
          op_msg(0, bson(R"({"delete": "c", "$db": "t"})"), {{"deletes", {bson(R"({"q": {"_id": 2}, "limit": 1})")}}}) +
          cmd(R"({"count": "c", "query": {"a": {"$exists": true}}, "$db": "t"})") +
          cmd(R"({"distinct": "c", "key": "a", "$db": "t"})"));
  // The three documents have three different values of a, so grouping yields three results and a
  // batch of one cannot hold them. The second command names 1 in place of a collection and gets
  // its input from $documents.
  out.emplace_back(
      "aggregate",
      insert +
          cmd(R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$group": {"_id": "$a", "n": {"$sum": 1}}}, {"$sort": {"n": -1}}], "cursor": {"batchSize": 1}, "$db": "t"})") +
          cmd(R"({"aggregate": 1, "pipeline": [{"$documents": [{"x": 1}]}], "cursor": {}, "$db": "t"})"));
  // The first command hits an inserted document, while the second asks to remove _id 9, which the
  // insert does not supply.
  out.emplace_back(
      "find-and-modify",
      insert +
          cmd(R"({"findAndModify": "c", "query": {"_id": 1}, "update": {"$set": {"z": true}}, "new": true, "upsert": true, "$db": "t"})") +
          cmd(R"({"findAndModify": "c", "query": {"_id": 9}, "remove": true, "$db": "t"})"));
  // Two inserted documents hold 1 in a, one as the plain value and one as an array element, so
  // building a unique index on a has a duplicate to deal with.
  out.emplace_back(
      "indexes",
      insert +
          cmd(R"({"createIndexes": "c", "indexes": [{"key": {"a": 1}, "name": "a_1", "unique": true}], "$db": "t"})") +
          cmd(R"({"listIndexes": "c", "$db": "t"})") + cmd(R"({"dropIndexes": "c", "index": "a_1", "$db": "t"})"));
  // The order matters: the view is created over c and read while c still exists, and the drops
  // come last, the collection before its database.
  out.emplace_back("catalog",
                   insert + cmd(R"({"create": "v", "viewOn": "c", "pipeline": [{"$match": {"a": 1}}], "$db": "t"})") +
                       cmd(R"({"find": "v", "$db": "t"})") +
                       cmd(R"({"listCollections": 1, "filter": {}, "nameOnly": true, "$db": "t"})") +
                       cmd(R"({"listDatabases": 1, "$db": "admin"})") + cmd(R"({"drop": "c", "$db": "t"})") +
                       cmd(R"({"dropDatabase": 1, "$db": "t"})"));
  // The cursor id is written as 1 because a fixed input cannot pick up an id from an earlier
  // reply.
  out.emplace_back("cursors", insert + cmd(R"({"find": "c", "batchSize": 1, "$db": "t"})") +
                                  cmd(R"({"getMore": {"$numberLong": "1"}, "collection": "c", "$db": "t"})") +
                                  cmd(R"({"killCursors": "c", "cursors": [{"$numberLong": "1"}], "$db": "t"})"));
  out.emplace_back(
      "status",
      cmd(R"({"buildInfo": 1, "$db": "admin"})") + cmd(R"({"serverStatus": 1, "$db": "admin"})") +
          cmd(R"({"getParameter": 1, "featureCompatibilityVersion": 1, "$db": "admin"})") +
          cmd(R"({"endSessions": [{"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}}], "$db": "admin"})"));
  return out;
}

}  // namespace

// Writes the hand-made seeds first, then those from the corpus directory if one is given. A
// missing output argument ends with 2; a corpus path that is not a directory is only reported, and
// the run still ends with 0.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: docstore_fuzz_seeds <out-dir> [bson-corpus-dir]\n";
    return 2;
  }
  const fs::path out = argv[1];
  Writer message(out / "message"), bsonw(out / "bson"), query(out / "query"), paths(out / "paths");
  // Each message seed starts with this one byte, with both option bits set, ahead of the wire
  // bytes.
  const std::string control(1, static_cast<char>(docstore::fuzz::kFixLength | docstore::fuzz::kFixChecksum));
  // Puts the mode in front of the BSON, matching how fuzz_query reads its input: the first byte
  // modulo kQueryModes picks the mode, and the document starts at the second.
  auto query_seed = [&](docstore::fuzz::QueryMode m, const std::string& bytes) {
    return std::string(1, static_cast<char>(m)) + bytes;
  };

  for (const auto& [name, bytes] : hand_made_messages()) message.put(name, control + bytes);
  size_t i = 0;
  for (const char* f : kFilters)
    query.put("filter-" + std::to_string(i++), query_seed(docstore::fuzz::QueryMode::kFilter, bson(f)));
  // The counter restarts for each table, so each kind of seed is numbered from 0.
  i = 0;
  for (const char* u : kUpdates)
    query.put("update-" + std::to_string(i++), query_seed(docstore::fuzz::QueryMode::kUpdate, bson(u)));
  i = 0;
  for (const char* p : kProjections)
    query.put("projection-" + std::to_string(i++), query_seed(docstore::fuzz::QueryMode::kProjection, bson(p)));
  i = 0;
  // stages() replaces bson() here because the text is an array.
  for (const char* p : kPipelines)
    query.put("pipeline-" + std::to_string(i++), query_seed(docstore::fuzz::QueryMode::kPipeline, stages(p)));

  // Every operation on a short path, one at the component limit and one far past it.
  for (uint8_t op = 0; op < docstore::fuzz::kPathOps; ++op)
    for (auto [reps, text] : {std::pair<uint8_t, std::string>{0, "a.b"}, {62, "b"}, {255, "b.0"}}) {
      // The braces matter: they build a string of exactly these two characters, where parentheses
      // would mean a count and a fill character.
      std::string in{static_cast<char>(op), static_cast<char>(reps)};
      in += text;
      // The NUL ends the path text, which has none inside, and the BSON document starts right
      // after it.
      in.push_back('\0');
      in += bson(R"({"v": [1, {"w": 2}]})");
      // std::to_string takes the byte as an integer, so the names read like path-0-62 and do not
      // contain raw characters.
      paths.put("path-" + std::to_string(op) + "-" + std::to_string(reps), in);
    }

  if (argc > 2 && fs::is_directory(argv[2])) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[2]))
      if (e.path().extension() == ".json") files.push_back(e.path());
    // directory_iterator promises no order; sorting makes runs over the same corpus go through the
    // files alike.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      nlohmann::json j;
      try {
        // A file that cannot be opened reads as empty input, which the parser also rejects, so it
        // ends up in the same skip.
        std::ifstream(f) >> j;
      } catch (const std::exception& e) {
        std::cerr << "docstore_fuzz_seeds: skipping " << f << ": " << e.what() << "\n";
        continue;
      }
      const std::string stem = f.stem().string();
      std::vector<std::string> valid;
      // Counts documents and not test cases: a case that has both encodings takes two numbers.
      size_t k = 0;
      for (const auto& c : j.value("valid", nlohmann::json::array())) {
        for (const char* field : {"canonical_bson", "degenerate_bson"}) {
          if (!c.contains(field)) continue;
          std::string doc = unhex(c[field].get<std::string>());
          std::string name = stem + "-" + std::to_string(k++);
          bsonw.put(name, doc);
          // k has already moved on, so the document named -0 gets mode 1 % kQueryModes. Taking the
          // modes in turn spreads the corpus over the engine's entry points without writing each
          // document once per mode.
          query.put(name, query_seed(static_cast<docstore::fuzz::QueryMode>(k % docstore::fuzz::kQueryModes), doc));
          // Moved only now, after both writers have used the bytes.
          valid.push_back(std::move(doc));
        }
      }
      if (!valid.empty())
        message.put(stem + "-insert",
                    control + op_msg(0, bson(R"({"insert": "c", "$db": "t"})"), {{"documents", valid}}) +
                        op_msg(0, bson(R"({"find": "c", "filter": {"x": {"$exists": true}}, "$db": "t"})")));
      // Restarting at 0 is fine because "-error-" keeps these names apart from the valid ones.
      k = 0;
      for (const auto& c : j.value("decodeErrors", nlohmann::json::array())) {
        // A case without "bson" gives an empty string, and so an empty input.
        std::string doc = unhex(c.value("bson", ""));
        std::string name = stem + "-error-" + std::to_string(k++);
        bsonw.put(name, doc);
        // Each malformed document travels in its own message, so a refusal of one does not keep
        // the others from being reached. op_msg computes the section size from the real byte
        // count, whatever length the document claims. No query seed is written, since fuzz_query
        // returns as soon as from_bson throws.
        message.put(name, control + op_msg(0, bson(R"({"insert": "c", "$db": "t"})"), {{"documents", {doc}}}));
      }
    }
  } else if (argc > 2) {
    std::cerr << "docstore_fuzz_seeds: no BSON corpus at " << argv[2] << "; hand-made seeds only\n";
  }
  std::cout << "seeds: " << message.count() << " message, " << bsonw.count() << " bson, " << query.count() << " query, "
            << paths.count() << " paths\n";
  return 0;
}
