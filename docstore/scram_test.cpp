// SCRAM's prepared names and base64.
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

TEST(Scram, PreparedNamesAndBase64) {
  EXPECT_EQ(base64_encode("n,,"), "biws");
  EXPECT_EQ(base64_decode("biws").value(), "n,,");
  UserStore users;
  users.add("a,b=c", "pw");
  ScramConversation conv(ScramMech::kSha256, users);
  EXPECT_TRUE(conv.start("n,,n=a=2Cb=3Dc,r=abc"));
  EXPECT_EQ(conv.user(), "a,b=c");
  ScramConversation bad(ScramMech::kSha256, users);
  // "=2X" is no valid escape, so start fails before any user lookup.
  EXPECT_FALSE(bad.start("n,,n=a=2Xb,r=abc"));
  // A wrong proof fails.
  auto first = conv.start("n,,n=a=2Cb=3Dc,r=abc");
  // The second start replaced the nonce and server-first text, so finish needs the nonce from this
  // reply.
  ASSERT_TRUE(first);
  // Skips "r=" and stops before the comma that precedes the salt.
  std::string nonce = first->substr(2, first->find(',') - 2);
  // "biws" matches the "n,," header and 32 bytes is the SHA-256 key length, so the earlier checks
  // pass and the key comparison itself rejects the proof.
  EXPECT_FALSE(conv.finish("c=biws,r=" + nonce + ",p=" + base64_encode(std::string(32, 'x'))));
}

}  // namespace
