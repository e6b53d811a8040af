// libFuzzer target: the query engine compiling a client's filter, update, pipeline or find
// projection (one byte chooses, a BSON document follows) and running it once over a few fixed
// documents. The engine's
// contract is that a client can cause only query::Error (or a BsonError, answered with 22);
// anything else escaping is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value/value.h"
#include "docstore/fuzz/fuzz_input.h"
#include "docstore/query/query.h"

namespace {

using core::Array;
using core::Document;
using core::Value;
namespace q = docstore::query;

const std::vector<Document>& fixed_docs() {
  static const std::vector<Document> docs = [] {
    std::vector<Document> v;
    v.push_back(core::from_json(R"({"_id": 1, "a": [1, {"b": 2}, [3, 4]], "s": "abc", "d": {"x": 1.5, "y": null},
        "t": {"$date": "2026-12-27T09:15:00Z"}, "n": {"$numberLong": "5"}, "o": {"$oid": "0123456789abcdef01234567"}})"));
    v.push_back(core::from_json(R"({"_id": "k", "a": {"b": [{"c": 1}, {"c": "x"}]}, "s": "ABC", "d": 7,
        "r": {"$regularExpression": {"pattern": "^a", "options": "i"}}, "bin": {"$binary": {"base64": "AQI=", "subType": "00"}}})"));
    v.push_back(Document{{"_id", Value(int64_t{3})}, {"a", Value(Array{})}, {"s", Value(nullptr)}, {"d", Value(-0.0)}});
    return v;
  }();
  return docs;
}

q::EvalEnv make_env() {
  q::EvalEnv env;
  env.now = core::DateTime{1798362000000};
  env.db = "t";
  env.let = Document{{"v", Value(int32_t{2})}};
  // The same bounds as the server's, smaller, so that one input stays quick under the sanitizers.
  env.eval_memory_limit = size_t{4} << 20;
  env.read = [](const std::string&, const std::string& coll) {
    return coll == "empty" ? std::vector<Document>{} : fixed_docs();
  };
  return env;
}

void run_filter(const Document& d, const q::EvalEnv& env) {
  q::Matcher m(d, &env);
  for (const auto& doc : fixed_docs()) {
    // A stored document is matched as its bytes: the answer must be the parsed form's.
    static const std::vector<std::string> bytes = [] {
      std::vector<std::string> v;
      for (const auto& f : fixed_docs()) v.push_back(core::to_bson_bytes(f));
      return v;
    }();
    const std::string& b = bytes[static_cast<size_t>(&doc - fixed_docs().data())];
    std::optional<bool> parsed, raw;
    try {
      parsed = m.matches(doc);
    } catch (const q::Error&) {
    }
    try {
      raw = m.matches_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    } catch (const q::Error&) {
    }
    if (parsed != raw) __builtin_trap();
    m.first_array_match(doc, "a");
  }
  m.id_equality();
}

void run_update(const Document& d, const q::EvalEnv& env) {
  // {u: <update>, q: <filter>, arrayFilters: [...]} as an update statement holds them; any other
  // document is the update itself.
  const Value* u = d.get("u");
  const Value* qv = d.get("q");
  const Value* af = d.get("arrayFilters");
  Value whole(d);
  const Value& update_arg = u ? *u : whole;
  const Array* filters = af && af->is_array() ? &af->as_array() : nullptr;
  std::optional<q::Matcher> query;
  if (qv && qv->is_document()) query.emplace(qv->as_document(), &env);
  q::Update up(update_arg, filters, &env);
  for (const auto& doc : fixed_docs()) {
    Document copy = doc;
    try {
      up.apply(copy, false, query ? &*query : nullptr);
    } catch (const q::Error&) {
    }
  }
  if (query) {
    up.upsert_document(*query);
  } else {
    up.upsert_document(Document{});
  }
}

void run_pipeline(const Document& d, const q::EvalEnv& env) {
  Array stages;
  for (const auto& [k, v] : d) stages.push_back(v);
  q::Pipeline p(stages);
  p.run(fixed_docs(), env);
}

void run_projection(const Document& d, const q::EvalEnv& env) {
  const Value* qv = d.get("q");
  const Value* pv = d.get("p");
  Document none;
  q::Matcher m(qv && qv->is_document() ? qv->as_document() : none, &env);
  const Document& projection = pv && pv->is_document() ? pv->as_document() : d;
  for (auto kind : {q::Projection::Kind::Find, q::Projection::Kind::Aggregate}) {
    try {
      q::Projection p(projection, &env, &m, kind);
      for (const auto& doc : fixed_docs()) {
        try {
          p.apply(doc);
        } catch (const q::Error&) {
        }
      }
    } catch (const q::Error&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Document d;
  try {
    d = core::from_bson(data + 1, size - 1);
  } catch (const core::BsonError&) {
    return 0;
  }
  const q::EvalEnv env = make_env();
  // The high bit parses as a command does, refusing variables its `let` does not define.
  std::optional<q::VariableScope> scope;
  if (data[0] & 0x80) scope.emplace(env.let);
  try {
    switch (static_cast<docstore::fuzz::QueryMode>(data[0] % docstore::fuzz::kQueryModes)) {
      case docstore::fuzz::QueryMode::kFilter:
        run_filter(d, env);
        break;
      case docstore::fuzz::QueryMode::kUpdate:
        run_update(d, env);
        break;
      case docstore::fuzz::QueryMode::kPipeline:
        run_pipeline(d, env);
        break;
      case docstore::fuzz::QueryMode::kProjection:
        run_projection(d, env);
        break;
    }
  } catch (const q::Error&) {
  } catch (const core::BsonError&) {
    // An error text that quotes the client's document as JSON cannot always be written (a regex
    // pattern that is not UTF-8); the server answers this one with 22.
  }
  return 0;
}
