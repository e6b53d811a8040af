// Framing: document sequences, checksums and the violations that close a connection.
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

TEST(Wire, ParsesSequencesChecksumsAndRefusesViolations) {
  std::string body = doc({{"insert", "c"}, {"$db", "d"}});
  std::string d1 = doc({{"a", int32_t{1}}}), d2 = doc({{"a", int32_t{2}}});
  wire::Request r;
  std::string why;
  std::string m = op_msg(0, body, {{"documents", {d1, d2}}}, true);
  ASSERT_EQ(wire::parse(m, r, why), wire::ParseStatus::kOk) << why;
  ASSERT_EQ(r.sequences.size(), 1u);
  EXPECT_EQ(r.sequences[0].identifier, "documents");
  EXPECT_EQ(r.sequences[0].docs.size(), 2u);
  // A flipped byte breaks the checksum.
  std::string bad = m;
  bad[30] ^= 1;
  wire::Request r2;
  EXPECT_EQ(wire::parse(bad, r2, why), wire::ParseStatus::kClose);
  // moreToCome is read; an unknown required bit closes; exhaustAllowed is ignored.
  wire::Request r3;
  ASSERT_EQ(wire::parse(op_msg(2, body), r3, why), wire::ParseStatus::kOk);
  EXPECT_TRUE(r3.more_to_come);
  wire::Request r4;
  EXPECT_EQ(wire::parse(op_msg(1u << 4, body), r4, why), wire::ParseStatus::kClose);
  wire::Request r5;
  EXPECT_EQ(wire::parse(op_msg(1u << 16, body), r5, why), wire::ParseStatus::kOk);
  // A body whose length runs past the message closes.
  std::string trunc = op_msg(0, body);
  trunc[21] = 0x7F;
  wire::Request r6;
  EXPECT_EQ(wire::parse(trunc, r6, why), wire::ParseStatus::kClose);
}

}  // namespace
