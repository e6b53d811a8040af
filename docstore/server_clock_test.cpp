// The server clock's instants.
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

TEST(Clock, ParsesInstantsWithOffsets) {
  EXPECT_EQ(parse_iso8601("1970-01-01T00:00:00Z"), 0);
  // 09:20 less the offset of 330 minutes is 03:50 UTC.
  EXPECT_EQ(parse_iso8601("2025-03-27T09:20:00+05:30"), parse_iso8601("2025-03-27T03:50:00Z"));
  // The remainder modulo 1000 isolates the fraction, whatever the date comes to.
  EXPECT_EQ(parse_iso8601("2025-03-27T03:50:00.250Z").value() % 1000, 250);
  // Month 13 has the right shape, so it is the range check that refuses it.
  EXPECT_FALSE(parse_iso8601("2025-13-01T00:00:00Z"));
  ServerClock c;
  // A fixed clock does not move between calls, so exact equality can be tested; advance(1000) then
  // shifts it by just one second.
  c.configure("fixed:2024-03-05T20:00:00Z");
  EXPECT_EQ(c.now_ms(), *parse_iso8601("2024-03-05T20:00:00Z"));
  c.advance(1000);
  EXPECT_EQ(c.now_ms(), *parse_iso8601("2024-03-05T20:00:01Z"));
}

}  // namespace
