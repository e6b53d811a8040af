// CRC-32C against its check value.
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

// Pins the standard check value, so a wrong polynomial, bit order or inversion fails.
TEST(Crc32c, KnownValue) {
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  // Chaining two halves must equal one pass. 500 is 62 * 8 + 4, so each half also runs the
  // byte-wise tail, while 1000 divides evenly into words.
  std::string big(1000, 'a');
  EXPECT_EQ(crc32c(big.data(), big.size()), crc32c(big.data() + 500, 500, crc32c(big.data(), 500)));
}

}  // namespace
