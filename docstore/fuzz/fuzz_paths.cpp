// libFuzzer target: client-chosen field paths through the command layer. The input names an
// operation (an update operator, an upsert, findAndModify, a find projection, a positional
// projection, $project, a sort, a filter), a path (its text repeated up to thousands of times, so
// that paths run far past the component limit) and an operand, and runs the command over an
// in-memory store holding a document nested along the path. Findings: a crash or sanitizer
// report (deep recursion included), an internal error reply (code 1), or a stored document that
// an insert could not have stored (nested deeper than a reader accepts).
#include <bson/bson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/value/value.h"
#include "docstore/commands.h"
#include "docstore/fuzz/fuzz_input.h"
#include "docstore/storage.h"
#include "docstore/wire.h"

namespace {

using core::Array;
using core::Document;
using core::Value;
using docstore::fuzz::PathOp;

std::string op_msg(const Document& body) {
  std::string b = core::to_bson_bytes(body);
  std::string m(21, '\0');
  docstore::fuzz::wr32(m.data(), static_cast<uint32_t>(21 + b.size()));
  docstore::fuzz::wr32(m.data() + 12, 2013);
  return m + b;
}

docstore::ServerState& state() {
  static docstore::Store store([] {
    docstore::Store::Options o;
    o.memory = true;
    return o;
  }());
  static docstore::ServerState st;
  static bool ready = [] {
    spdlog::set_level(spdlog::level::off);  // every refused input would log a line
    st.store = &store;
    st.auth = false;
    return true;
  }();
  (void)ready;
  return st;
}

Document run(const Document& cmd) {
  docstore::Session session;
  std::string m = op_msg(cmd);
  docstore::wire::Request req;
  std::string why;
  if (docstore::wire::parse(m, req, why) != docstore::wire::ParseStatus::kOk) return {};
  docstore::Outcome out = docstore::run_request(state(), session, req);
  Document r = core::from_bson(reinterpret_cast<const uint8_t*>(out.reply.data()), out.reply.size());
  const Value* code = r.get("code");
  if (code && code->is_number() && code->number() == 1) __builtin_trap();  // an internal error escaped
  return r;
}

// A document nested along parts (as far as a stored document may nest), an array on the way.
Document along(const std::vector<std::string>& parts) {
  const size_t depth = std::min<size_t>(parts.size(), 900);
  Value v(int32_t{1});
  for (size_t i = depth; i-- > 1;) {
    Document d;
    d.append(parts[i], std::move(v));
    v = i % 97 == 0 ? Value(Array{Value(std::move(d)), Value(int32_t{2})}) : Value(std::move(d));
  }
  Document top;
  top.append("_id", int32_t{1});
  if (!parts.empty()) top.append(parts[0], std::move(v));
  return top;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto op = static_cast<PathOp>(data[0] % docstore::fuzz::kPathOps);
  const size_t repeats = 1 + size_t{data[1]} * 16;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t nul = rest.find('\0');
  std::string_view text = rest.substr(0, nul);
  Value operand(int32_t{1});
  if (nul != std::string_view::npos) {
    try {
      std::string_view b = rest.substr(nul + 1);
      operand = Value(core::from_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    } catch (const core::BsonError&) {
    }
  }
  if (text.empty()) text = "a";
  std::string path;
  const size_t reps = std::min(repeats, (size_t{1} << 20) / (text.size() + 1) + 1);
  for (size_t i = 0; i < reps; ++i) {
    if (i) path += '.';
    path.append(text);
  }
  if (!bson_utf8_validate(path.data(), path.size(), false)) return 0;  // a command could not carry it

  run(Document{{"drop", "c"}, {"$db", "t"}});
  {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 1000) {
      size_t dot = path.find('.', start);
      parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    bool ok_names = true;
    for (const auto& p : parts) ok_names &= !p.empty() && p[0] != '$';
    docstore::Store::WriteScope ws(*state().store, "t", "c", true);
    if (ok_names) ws.coll()->insert(docstore::make_doc(core::to_bson_bytes(along(parts))));
    ws.coll()->insert(docstore::make_doc(core::to_bson_bytes(Document{{"_id", 2}, {"x", Array{Value(int32_t{1})}}})));
  }

  auto update = [&](const char* oper, bool upsert) {
    return Document{{"update", "c"},
                    {"updates", Array{Value(Document{{"q", Document{{"_id", upsert ? 3 : 1}}},
                                                     {"u", Document{{oper, Document{{path, operand}}}}},
                                                     {"upsert", upsert}})}},
                    {"$db", "t"}};
  };
  switch (op) {
    case PathOp::kSet:
      run(update("$set", false));
      break;
    case PathOp::kInc:
      run(update("$inc", false));
      break;
    case PathOp::kUnset:
      run(update("$unset", false));
      break;
    case PathOp::kPush:
      run(update("$push", false));
      break;
    case PathOp::kUpsert:
      run(update("$set", true));
      break;
    case PathOp::kRename:
      run(Document{
          {"update", "c"},
          {"updates", Array{Value(Document{{"q", Document{}}, {"u", Document{{"$rename", Document{{path, "z"}}}}}})}},
          {"$db", "t"}});
      break;
    case PathOp::kFindAndModify:
      run(Document{{"findAndModify", "c"},
                   {"query", Document{{"_id", 4}}},
                   {"update", Document{{"$setOnInsert", Document{{path, operand}}}}},
                   {"upsert", true},
                   {"$db", "t"}});
      break;
    case PathOp::kProjection:
      run(Document{{"find", "c"}, {"projection", Document{{path, 1}}}, {"$db", "t"}});
      break;
    case PathOp::kPositional:
      run(Document{
          {"find", "c"}, {"filter", Document{{path, 1}}}, {"projection", Document{{path + ".$", 1}}}, {"$db", "t"}});
      break;
    case PathOp::kProject:
      run(Document{{"aggregate", "c"},
                   {"pipeline", Array{Value(Document{{"$project", Document{{path, 1}, {"y", "$" + path}}}})}},
                   {"cursor", Document{}},
                   {"$db", "t"}});
      break;
    case PathOp::kSort:
      run(Document{{"find", "c"}, {"sort", Document{{path, -1}}}, {"$db", "t"}});
      break;
    case PathOp::kFilter:
      run(Document{{"find", "c"}, {"filter", Document{{path, Document{{"$exists", true}}}}}, {"$db", "t"}});
      break;
  }
  // Whatever was stored, an insert could have stored: a reader parses it back.
  if (auto c = state().store->get("t", "c"))
    c->snapshot().for_each([](const docstore::DocPtr& d) {
      try {
        core::validate_bson(d->data(), d->size());
      } catch (const core::BsonError&) {
        __builtin_trap();
      }
      return true;
    });
  return 0;
}
