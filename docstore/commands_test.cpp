// Commands run in-process: replies as sent, cursors.
#include <fcntl.h>
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/testing/testing.h"
#include "docstore/commands.h"
#include "docstore/crc32c.h"
#include "docstore/journal.h"
#include "docstore/query/projection.h"
#include "docstore/scram.h"
#include "docstore/server_clock.h"
#include "docstore/storage.h"
#include "docstore/wire.h"
#include "docstore/tests/wire_messages.h"

using namespace docstore;
using namespace docstore::testing;
using core::Value;

namespace {

// ---- Commands run in-process ------------------------------------------------------------------

// Runs one OP_MSG command (with document sequences) on st; the reply's bytes.
std::string command(ServerState& st, const std::string& body,
                    const std::vector<std::pair<std::string, std::vector<std::string>>>& seqs = {}) {
  // Flag bits are 0, and each pair in seqs travels as its own document sequence beside the body.
  // The parse check is EXPECT rather than ASSERT because gtest's ASSERT macros need a void
  // function.
  std::string m = op_msg(0, body, seqs);
  wire::Request req;
  std::string why;
  EXPECT_EQ(wire::parse(m, req, why), wire::ParseStatus::kOk) << why;
  // The session is new on every call, so whatever one command leaves for the next has to live in
  // the ServerState.
  Session session;
  return run_request(st, session, req).reply;
}

// The bytes of each document in a reply's cursor.firstBatch, as sent.
std::vector<std::string> first_batch(const std::string& reply) {
  bson_t b;
  bson_iter_t it, batch;
  std::vector<std::string> out;
  // This is a view over the reply's bytes, not a copy, so reply must outlive b. The documents are
  // copied into out, so the result stands on its own.
  EXPECT_TRUE(bson_init_static(&b, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  // The name it is reused: first it walks the reply, then the recurse points it at the array's
  // elements. On failure the test is marked failed and the caller gets an empty vector.
  if (!bson_iter_init(&it, &b) || !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
      !bson_iter_recurse(&batch, &it)) {
    ADD_FAILURE() << "no first batch in the reply";
    return out;
  }
  while (bson_iter_next(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    out.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  return out;
}

// Consumes b: the bytes are copied out before the destroy, and the caller must not use b again.
// The length is passed explicitly because BSON contains zero bytes.
std::string bytes_of(bson_t* b) {
  std::string s(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return s;
}

// A find's exclusion of top-level fields is applied to the stored bytes; what it sends must be
// byte for byte what parsing the document, projecting and encoding it again give, for documents
// with repeated names, every kind of value, and arrays whose keys are not their indexes (which
// re-encoding renumbers).
TEST(Find, ExclusionProjectionsSendWhatTheParsedPathWould) {
  Store::Options o;
  o.memory = true;
  Store store(o);
  ServerState st;
  // The state holds a plain pointer, so store is declared first and is destroyed last.
  st.store = &store;
  st.auth = false;

  std::vector<std::string> docs;
  {
    bson_t b = BSON_INITIALIZER;  // a repeated name: only the first goes
    BSON_APPEND_INT32(&b, "_id", 1);
    BSON_APPEND_INT32(&b, "a", 1);
    BSON_APPEND_UTF8(&b, "b", "x");
    BSON_APPEND_INT32(&b, "a", 2);
    docs.push_back(bytes_of(&b));
  }
  {
    bson_t b = BSON_INITIALIZER, arr, sub, inner;  // canonical arrays, nested, and opaque kinds
    BSON_APPEND_INT32(&b, "_id", 2);
    BSON_APPEND_ARRAY_BEGIN(&b, "arr", &arr);
    BSON_APPEND_INT32(&arr, "0", 1);
    BSON_APPEND_DOCUMENT_BEGIN(&arr, "1", &sub);
    BSON_APPEND_ARRAY_BEGIN(&sub, "c", &inner);
    BSON_APPEND_INT32(&inner, "0", 3);
    // Children are written into the parent's buffer, so each must be closed, innermost first,
    // before its parent takes another field.
    bson_append_array_end(&sub, &inner);
    bson_append_document_end(&arr, &sub);
    bson_append_array_end(&b, &arr);
    const uint8_t bin[3] = {1, 2, 3};
    BSON_APPEND_BINARY(&b, "bin", BSON_SUBTYPE_BINARY, bin, 3);
    BSON_APPEND_REGEX(&b, "re", "^a", "i");
    bson_decimal128_t dec;
    // Decimal128 keeps the trailing zero: 1.50 is 150 with exponent -2, whose bytes differ from
    // those of 1.5.
    bson_decimal128_from_string("1.50", &dec);
    BSON_APPEND_DECIMAL128(&b, "dec", &dec);
    BSON_APPEND_TIMESTAMP(&b, "ts", 5, 6);
    // Negative zero equals 0.0 in a numeric comparison, so only comparing bytes shows a lost sign
    // bit.
    BSON_APPEND_DOUBLE(&b, "a", -0.0);
    BSON_APPEND_NULL(&b, "n");
    docs.push_back(bytes_of(&b));
  }
  {
    bson_t b = BSON_INITIALIZER, arr;  // an array keyed "x", "y"
    BSON_APPEND_INT32(&b, "_id", 3);
    BSON_APPEND_ARRAY_BEGIN(&b, "bad", &arr);
    BSON_APPEND_INT32(&arr, "x", 1);
    BSON_APPEND_INT32(&arr, "y", 2);
    bson_append_array_end(&b, &arr);
    BSON_APPEND_INT32(&b, "a", 3);
    docs.push_back(bytes_of(&b));
  }
  {
    bson_t b = BSON_INITIALIZER, sub, arr;  // the same deeper down, in a document
    BSON_APPEND_INT32(&b, "_id", 4);
    BSON_APPEND_DOCUMENT_BEGIN(&b, "nested", &sub);
    BSON_APPEND_ARRAY_BEGIN(&sub, "inner", &arr);
    // Renumbering turns "5" into "0", which leaves the length unchanged; only the contents tell
    // the two apart.
    BSON_APPEND_INT32(&arr, "5", 1);
    bson_append_array_end(&sub, &arr);
    bson_append_document_end(&b, &sub);
    BSON_APPEND_UTF8(&b, "a", "y");
    docs.push_back(bytes_of(&b));
  }
  {
    // With _id excluded nothing is left, so the result must be the empty document of 5 bytes.
    bson_t b = BSON_INITIALIZER;
    BSON_APPEND_INT32(&b, "_id", 5);
    docs.push_back(bytes_of(&b));
  }
  command(st, doc({{"insert", "c"}, {"$db", "t"}}), {{"documents", docs}});
  const std::string plain = command(st, doc({{"find", "c"}, {"$db", "t"}}));
  // Expectations are built from what the store returns, not from docs, so a change made on insert
  // would not be mistaken for a projection error.
  const std::vector<std::string> stored = first_batch(plain);
  ASSERT_EQ(stored.size(), docs.size());
  {  // the reply itself, as libbson would encode it
    // Field order and number types count here: cursor holds firstBatch, id, ns in that order, id
    // is a 64-bit 0 because no cursor stays open, and ok is a double.
    bson_t r = BSON_INITIALIZER, cur, arr;
    BSON_APPEND_DOCUMENT_BEGIN(&r, "cursor", &cur);
    BSON_APPEND_ARRAY_BEGIN(&cur, "firstBatch", &arr);
    for (size_t i = 0; i < stored.size(); ++i) {
      bson_t d;
      ASSERT_TRUE(bson_init_static(&d, reinterpret_cast<const uint8_t*>(stored[i].data()), stored[i].size()));
      bson_append_document(&arr, std::to_string(i).c_str(), -1, &d);
    }
    bson_append_array_end(&cur, &arr);
    BSON_APPEND_INT64(&cur, "id", 0);
    BSON_APPEND_UTF8(&cur, "ns", "t.c");
    bson_append_document_end(&r, &cur);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
    EXPECT_EQ(plain, bytes_of(&r));
  }

  // Exclusion is spelled as int, false, 64-bit integer and double zero. The lists also name fields
  // that some documents lack, and "zz", which none has.
  const char* projections[] = {R"({"_id": 0})",
                               R"({"a": 0})",
                               R"({"_id": 0, "a": 0})",
                               R"({"a": false, "zz": 0})",
                               R"({"_id": false, "b": {"$numberLong": "0"}})",
                               R"({"a": 0.0, "arr": 0})",
                               R"({"bad": 0})",
                               R"({"_id": 0, "nested": 0})",
                               R"({"re": 0, "bin": 0, "dec": 0, "ts": 0, "n": 0})"};
  for (const char* desc : projections) {
    SCOPED_TRACE(desc);
    const core::Document p = core::from_json(desc);
    const std::vector<std::string> got =
        first_batch(command(st, doc({{"find", "c"}, {"projection", p}, {"$db", "t"}})));
    // Fatal, because the loop below indexes got by the positions in stored.
    ASSERT_EQ(got.size(), stored.size());
    const query::Projection proj(p);
    for (size_t i = 0; i < stored.size(); ++i) {
      // The reference path decodes, projects and encodes. For document 3 under {"a": 0}, the array
      // that stays goes from keys "x", "y" to "0", "1", so copying its stored bytes would fail.
      core::Document parsed = core::from_bson(reinterpret_cast<const uint8_t*>(stored[i].data()), stored[i].size());
      EXPECT_EQ(got[i], core::to_bson_bytes(proj.apply(parsed))) << "document " << i;
    }
  }
}

TEST(Cursors, IdleOnesDieUnlessNoTimeout) {
  CursorManager m;
  auto make = [](bool no_timeout, int idle_min) {
    auto c = std::make_unique<Cursor>();
    c->no_timeout = no_timeout;
    // Backdating last_used gives each cursor its idle time without the test having to sleep.
    c->last_used = std::chrono::steady_clock::now() - std::chrono::minutes(idle_min);
    return c;
  };
  int64_t idle = m.add(make(false, 11)), fresh = m.add(make(false, 1)), pinned = m.add(make(true, 60));
  EXPECT_NE(idle, 0);
  // With a limit of 10 minutes, the cursor idle for 11 goes and the one idle for 1 stays; the one
  // idle for 60 stays only because of no_timeout.
  m.reap(std::chrono::minutes(10));
  EXPECT_FALSE(m.take(idle));
  EXPECT_TRUE(m.take(fresh));
  EXPECT_TRUE(m.take(pinned));
  EXPECT_FALSE(m.kill(fresh, "", ""));  // taken out, so unknown now
}

}  // namespace
