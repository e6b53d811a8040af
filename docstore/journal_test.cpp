// The journal: torn tails and framed records.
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

// Ten synced records are followed by a hand-made frame whose payload stops short. read_file must
// deliver the ten and return the file size measured before the bad bytes went in.
TEST(Journal, TornTailIsDiscarded) {
  testing_support::TempDir dir;
  std::string d = dir.path().string();
  {
    Journal j(d, 1, 1, SyncMode::kAlways, 100);
    for (int i = 0; i < 10; ++i) j.wait(j.append("record" + std::to_string(i)), true);
  }
  std::string path = Journal::file_name(d, 1);
  auto size = std::filesystem::file_size(path);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    std::string torn;
    // The header promises 100 payload bytes but only the 7 of "partial" follow, so the record runs
    // past the end of the file, as after a write cut off midway.
    put32(torn, 100);
    put32(torn, 0);
    torn += "partial";
    ASSERT_EQ(::write(fd, torn.data(), torn.size()), static_cast<ssize_t>(torn.size()));
    ::close(fd);
  }
  int n = 0;
  uint64_t good = Journal::read_file(path, [&](std::string_view p) {
    Reader r(p);
    // Numbers start at 1 because the journal was opened with 1 as its next sequence number.
    EXPECT_EQ(r.u64(), static_cast<uint64_t>(n + 1));
    ++n;
  });
  EXPECT_EQ(n, 10);
  EXPECT_EQ(good, size);
}

// Records built in place after room for the frame read back as the same records appended as
// they are, whether the journal's buffer was empty (taken over) or not (appended to).
TEST(Journal, FramedRecordsReadBackLikePlainOnes) {
  testing_support::TempDir dir;
  std::string d = dir.path().string();
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i)
    bodies.push_back("body-" + std::to_string(i) + std::string(static_cast<size_t>(i * 1000), 'x'));
  {
    Journal j(d, 1, 1, SyncMode::kNever, 100);
    uint64_t last = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (i % 3 == 0) {
        last = j.append(bodies[i]);
      } else {
        // The 16 bytes hold the length (4), the CRC (4) and the sequence number (8); append_framed
        // fills them in, so zeros do here.
        std::string framed(Journal::kFrameBytes, '\0');
        framed += bodies[i];
        last = j.append_framed(std::move(framed));
      }
      // The waits come after records 3, 7 and 11. Framed records 4 and 8 thus follow a wait, while
      // framed 1, 2 and 5 follow an append nobody waited for.
      if (i % 4 == 3) j.wait(last, false);  // sometimes written out, so the next finds it empty
    }
    j.wait(last, true);
  }
  size_t n = 0;
  Journal::read_file(Journal::file_name(d, 1), [&](std::string_view p) {
    Reader r(p);
    EXPECT_EQ(r.u64(), static_cast<uint64_t>(n + 1));
    // Guards bodies[n]; a failure leaves only this callback, not the test.
    ASSERT_LT(n, bodies.size());
    // The first 8 payload bytes are the sequence number, so the body starts after them.
    EXPECT_EQ(p.substr(8), bodies[n]);
    ++n;
  });
  EXPECT_EQ(n, bodies.size());
}

}  // namespace
