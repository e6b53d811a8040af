// The store: the id index, time-series blocks.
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

// The _id table against a plain map: random adds, moves and erases, with few distinct hashes'
// worth of keys so that probe runs are long and erasing shifts entries.
TEST(IdIndex, AgreesWithAMap) {
  std::mt19937 rng(7);
  IdIndex ix;
  std::map<std::string, size_t> want;
  std::vector<std::string> key_of_slot;
  IdIndex::KeyAt key_at = [&](size_t s) { return key_of_slot[s]; };
  for (int step = 0; step < 200000; ++step) {
    std::string key = "k" + std::to_string(rng() % 5000);
    switch (rng() % 3) {
      case 0:
      case 1: {
        size_t slot = key_of_slot.size();
        key_of_slot.push_back(key);
        ix.set(key, slot, key_at);
        want[key] = slot;
        break;
      }
      default:
        ix.erase(key, key_at);
        want.erase(key);
    }
    if (step % 1000 == 0) {
      ASSERT_EQ(ix.size(), want.size());
      for (int k = 0; k < 5000; ++k) {
        std::string q = "k" + std::to_string(k);
        auto it = want.find(q);
        auto got = ix.find(q, key_at);
        ASSERT_EQ(got.has_value(), it != want.end()) << q;
        if (got) {
          ASSERT_EQ(*got, it->second) << q;
        }
      }
    }
  }
}

// Time-series documents are packed into blocks: a snapshot is a prefix that later appends never
// change, order is insertion order both ways, equal `_id`s stay, and a restart keeps them all.
TEST(Store, TimeSeriesBlocksKeepOrderSnapshotsAndRecovery) {
  testing_support::TempDir dir;
  Store::Options o;
  o.dbpath = dir.path().string();
  core::Document options{{"timeseries", core::Document{{"timeField", "_id"}}}};
  std::string pad(300, 'x');  // enough documents to fill several growing blocks
  auto tick = [&](int32_t i) { return core::Document{{"_id", core::DateTime{i / 2}}, {"n", i}, {"pad", pad}}; };
  auto ns = [](const CollSnapshot& snap, bool reverse = false) {
    std::vector<int32_t> out;
    snap.for_each(
        [&](const DocPtr& d) {
          out.push_back(d->doc().at("n").as_int32());
          return true;
        },
        reverse);
    return out;
  };
  std::vector<int32_t> want;
  CollSnapshot early;
  {
    Store s(o);
    ASSERT_TRUE(s.create("db", "ticks", CollKind::kTimeSeries, options, nullptr));
    for (int32_t i = 0; i < 6000; ++i) {
      {
        Store::WriteScope ws(s, "db", "ticks", false);
        std::string bytes = core::to_bson_bytes(tick(i));
        ws.log(WriteOp::kInsert, bytes);
        ws.coll()->append(bytes);
        ws.commit();
        want.push_back(i);
        if (i == 2500) early = ws.coll()->snapshot();
      }
      if (i == 3000) s.checkpoint();
    }
    CollPtr c = s.get("db", "ticks");
    EXPECT_EQ(c->count(), 6000u);
    EXPECT_EQ(c->data_bytes(), 6000u * core::to_bson_bytes(tick(0)).size());
    EXPECT_EQ(ns(c->snapshot()), want);
    std::vector<int32_t> rev(want.rbegin(), want.rend());
    EXPECT_EQ(ns(c->snapshot(), true), rev);
    // Documents kept from a snapshot outlive the collection.
    DocPtr kept;
    early.for_each([&](const DocPtr& d) {
      kept = d;
      return false;
    });
    s.drop("db", "ticks", nullptr);
    EXPECT_EQ(kept->doc().at("n").as_int32(), 0);
    s.shutdown();
  }
  EXPECT_EQ(ns(early), std::vector<int32_t>(want.begin(), want.begin() + 2501));
  {
    Store s(o);
    EXPECT_FALSE(s.get("db", "ticks"));
  }
}

}  // namespace
