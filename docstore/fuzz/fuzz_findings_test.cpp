// What the fuzz targets found, kept as plain tests so the ordinary build checks it.
#include <gtest/gtest.h>

#include "core/value/value.h"
#include "docstore/commands.h"
#include "docstore/fuzz/messages.h"
#include "docstore/wire.h"

namespace {

using docstore::fuzz::op_msg;
using docstore::fuzz::op_query;
using docstore::wire::ParseStatus;

std::string bson(const std::string& json) { return core::to_bson_bytes(core::from_json(json)); }

// {"a": {"a": ... {}}} with `levels` documents in all, as bytes (a Document that deep could not
// even be destroyed without overflowing the stack).
std::string nested(size_t levels) {
  // Level k from the inside is 5 + 8k bytes: its length, {"a": <level k-1>} and a terminator.
  std::string b;
  for (size_t k = levels - 1; k > 0; --k) {
    char len[4];
    docstore::fuzz::wr32(len, static_cast<uint32_t>(5 + 8 * k));
    b.append(len, 4);
    b.append(
        "\x03"
        "a",
        2);
    b.push_back('\0');
  }
  b.append("\x05\0\0\0\0", 5);
  b.append(levels - 1, '\0');
  return b;
}

core::Document decode(const std::string& b) {
  return core::from_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// One request against a fresh in-memory store; the reply, decoded.
core::Document run(docstore::ServerState& st, const std::string& msg) {
  docstore::wire::Request req;
  std::string why;
  EXPECT_EQ(docstore::wire::parse(msg, req, why), ParseStatus::kOk) << why;
  docstore::Session session;
  docstore::Outcome out = docstore::run_request(st, session, req);
  EXPECT_FALSE(out.close);
  return decode(out.reply);
}

// A server state over an in-memory store, without authentication.
struct InMemoryServer {
  docstore::Store store{[] {
    docstore::Store::Options o;
    o.memory = true;
    return o;
  }()};
  docstore::ServerState state;
  InMemoryServer() {
    state.store = &store;
    state.auth = false;
  }
};

ParseStatus parse(const std::string& m) {
  docstore::wire::Request req;
  std::string why;
  return docstore::wire::parse(m, req, why);
}

// Names taken from the framing itself (an OP_QUERY namespace, a document sequence's identifier)
// are not inside any document, so BSON validation never saw them; invalid UTF-8 there reached the
// catalog and replies (an unknown-field error, listDatabases) as invalid documents.
TEST(FuzzFindings, NamesInTheFramingMustBeUtf8) {
  const std::string doc = bson(R"({"a": 1})");
  EXPECT_EQ(parse(op_msg(0, bson(R"({"insert": "c", "$db": "t"})"), {{"do\xe3ument", {doc}}})), ParseStatus::kClose);
  EXPECT_EQ(parse(op_query("x\xff.$cmd", bson(R"({"ping": 1})"))), ParseStatus::kClose);
  // The same messages with sound names still parse.
  EXPECT_EQ(parse(op_msg(0, bson(R"({"insert": "c", "$db": "t"})"), {{"documents", {doc}}})), ParseStatus::kOk);
  EXPECT_EQ(parse(op_msg(1, bson(R"({"ping": 1, "$db": "admin"})"))), ParseStatus::kOk);
  EXPECT_EQ(parse(op_query("x\xc3\xa9.$cmd", bson(R"({"ping": 1})"))), ParseStatus::kOk);
}

// bson_validate skips an embedded document whose last byte is not a terminator, so its keys and
// elements went unchecked: an invalid UTF-8 key got in, and elements after a broken one vanished.
TEST(FuzzFindings, EmbeddedDocumentsNeedTheirOwnTerminator) {
  // {"d": {"a": "x"}} with the inner terminator replaced: once plainly, once hiding a bad key.
  const std::string ok =
      core::to_bson_bytes(core::Document{{"d", core::Value(core::Document{{"a", core::Value("x")}})}});
  std::string broken = ok;
  broken[broken.size() - 2] = '\x15';  // the inner document's terminator
  EXPECT_NO_THROW(decode(ok));
  EXPECT_THROW(decode(broken), core::BsonError);
  std::string bad_key = ok;
  bad_key[bad_key.find(std::string("\x02"
                                   "a")) +
          1] = '\xa5';
  bad_key[bad_key.size() - 2] = '\x15';
  EXPECT_THROW(decode(bad_key), core::BsonError);
  std::string array = core::to_bson_bytes(core::Document{{"d", core::Value(core::Array{core::Value(int32_t{1})})}});
  array[array.size() - 2] = '\x15';
  EXPECT_THROW(decode(array), core::BsonError);
}

// Array elements took another decoding path than document fields: strings of code, symbol and
// code-with-scope values went unchecked there, and a code-with-scope whose code string lacked its
// terminator was silently dropped from the array.
TEST(FuzzFindings, ArrayElementsAreCheckedLikeFields) {
  auto element = [](char type, const std::string& key, const std::string& value) {
    return std::string(1, type) + key + std::string(1, '\0') + value;
  };
  auto doc = [](const std::string& elements) {
    std::string b(4, '\0');
    b += elements;
    b.push_back('\0');
    docstore::fuzz::wr32(b.data(), static_cast<uint32_t>(b.size()));
    return b;
  };
  auto str = [](const std::string& bytes) {  // length-prefixed; bytes carry their own terminator
    std::string b(4, '\0');
    docstore::fuzz::wr32(b.data(), static_cast<uint32_t>(bytes.size()));
    return b + bytes;
  };
  auto code_w_scope = [&](const std::string& code_bytes) {
    std::string body = str(code_bytes) + doc("");
    std::string b(4, '\0');
    docstore::fuzz::wr32(b.data(), static_cast<uint32_t>(4 + body.size()));
    return b + body;
  };
  const std::string good = code_w_scope(std::string("f()\0", 4));
  const std::string unterminated = code_w_scope("f()@");
  const std::string overlong = str(std::string("\xc0\x80\0", 3));  // NUL spelt in two bytes

  const std::string in_array = doc(element('\x04', "a", doc(element('\x0f', "0", good))));
  EXPECT_EQ(core::to_bson_bytes(decode(in_array)), in_array);
  const std::pair<char, std::string> bad[] = {{'\x0f', unterminated}, {'\x0d', overlong}};
  for (const auto& [type, value] : bad) {
    EXPECT_THROW(decode(doc(element(type, "c", value))), core::BsonError);
    EXPECT_THROW(decode(doc(element('\x04', "a", doc(element(type, "0", value))))), core::BsonError);
  }
}

// A deeply nested document overflowed the stack in validation: ten thousand levels (70 KB) took
// down the server before any authentication.
TEST(FuzzFindings, DeepNestingIsRefusedNotACrash) {
  EXPECT_NO_THROW(decode(nested(1000)));
  EXPECT_THROW(decode(nested(1001)), core::BsonError);
  EXPECT_THROW(decode(nested(100000)), core::BsonError);

  InMemoryServer server;
  docstore::ServerState& st = server.state;
  core::Document deep = core::from_json(R"({"insert": "c", "$db": "t"})");
  core::Document r = run(st, op_msg(0, core::to_bson_bytes(deep), {{"documents", {nested(100000)}}}));
  EXPECT_EQ(r.at("code"), core::Value(int32_t{22}));
  // What is accepted stays usable: stored, found and matched at the deepest level.
  r = run(st, op_msg(0, core::to_bson_bytes(deep), {{"documents", {nested(990)}}}));
  EXPECT_EQ(r.at("ok"), core::Value(1.0)) << core::to_relaxed_json(r);
  r = run(st, op_msg(0, bson(R"({"find": "c", "filter": {"a.a.a": {"$exists": true}}, "$db": "t"})")));
  EXPECT_EQ(r.at("cursor").as_document().at("firstBatch").as_array().size(), 1u);
}

// A document whose terminator comes before its declared end passed validation (libbson stops
// there without an error), so the bytes after it were stored unchecked; a filter stepping over the
// stored bytes then read past the document. Such documents are refused, in fields and elements.
TEST(FuzzFindings, ATerminatorBeforeTheEndIsRefused) {
  const std::string ok = bson(R"({"a": 1, "s": "xy", "d": {"b": 2}, "l": [1, 2]})");
  auto with_stray_end = [](std::string b, size_t at) {
    b[at] = '\0';
    return b;
  };
  const size_t s_at =
      ok.find(std::string("\x02"
                          "s"));
  const size_t d_inner =
      ok.find(std::string("\x10"
                          "b"));
  const size_t l_inner =
      ok.find(std::string("\x10"
                          "1"));
  for (size_t at : {s_at, d_inner, l_inner}) {
    std::string broken = with_stray_end(ok, at);
    EXPECT_THROW(decode(broken), core::BsonError) << at;
    EXPECT_THROW(core::validate_bson(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()), core::BsonError)
        << at;
  }
  EXPECT_NO_THROW(decode(ok));

  InMemoryServer server;
  docstore::ServerState& st = server.state;
  const std::string insert = bson(R"({"insert": "c", "$db": "t"})");
  core::Document r = run(st, op_msg(0, insert, {{"documents", {with_stray_end(ok, s_at)}}}));
  EXPECT_EQ(r.at("code"), core::Value(int32_t{22})) << core::to_relaxed_json(r);
  r = run(st, op_msg(0, insert, {{"documents", {ok}}}));
  EXPECT_EQ(r.at("n"), core::Value(int32_t{1})) << core::to_relaxed_json(r);
  r = run(st, op_msg(0, bson(R"({"find": "c", "filter": {"x": {"$exists": true}}, "$db": "t"})")));
  EXPECT_TRUE(r.at("cursor").as_document().at("firstBatch").as_array().empty());
}

// A short pipeline could build gigabytes and run for minutes: a $map over a 3.7-million-element
// $range making a document per element, for every input document. What one expression
// evaluation builds is now bounded, so such a pipeline fails quickly with 146 while one of a
// sound size still runs.
TEST(FuzzFindings, OneEvaluationBuildsABoundedAmount) {
  InMemoryServer server;
  docstore::ServerState& st = server.state;
  core::Document r = run(st, op_msg(0, bson(R"({"insert": "c", "documents": [{"_id": 1}, {"_id": 2}], "$db": "t"})")));
  ASSERT_EQ(r.at("ok"), core::Value(1.0)) << core::to_relaxed_json(r);
  auto aggregate = [&](int end) {
    return run(st,
               op_msg(0, bson(R"({"aggregate": "c", "cursor": {}, "$db": "t", "pipeline": [{"$project": {"m": {"$size":
        {"$map": {"input": {"$range": [63, )" +
                              std::to_string(end) + R"(]}, "in": {"Cmultiply": ["$$this", 2]}}}}}}]})")));
  };
  r = aggregate(3735929);
  EXPECT_EQ(r.at("code"), core::Value(int32_t{146})) << core::to_relaxed_json(r);
  r = aggregate(10063);
  ASSERT_EQ(r.at("ok"), core::Value(1.0)) << core::to_relaxed_json(r);
  EXPECT_EQ(core::to_relaxed_json(r.at("cursor").as_document().at("firstBatch").as_array()[0].as_document()),
            R"({ "_id" : 1, "m" : 10000 })");
}

}  // namespace
