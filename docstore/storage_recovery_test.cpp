// Recovery: from checkpoint and journal, time series after a restart, power cuts.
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

// Logs the insert and applies the same bytes to the collection within one write scope, so that
// replaying the journal rebuilds what memory held. Nothing here waits for the write to become
// durable.
void insert(Store& s, const std::string& coll, core::Document d) {
  Store::WriteScope ws(s, "db", coll, true);
  std::string bytes = core::to_bson_bytes(d);
  ws.log(WriteOp::kInsert, bytes);
  ws.coll()->insert(make_doc(bytes));
  uint64_t lsn = ws.commit();
  (void)lsn;
}

// Keeps the order of the snapshot rather than sorting, so callers can check document order too. A
// missing collection gives the same empty list as an empty one.
std::vector<int32_t> ids(Store& s, const std::string& coll) {
  std::vector<int32_t> out;
  CollPtr c = s.get("db", coll);
  if (!c) return out;
  c->snapshot().for_each([&](const DocPtr& d) {
    out.push_back(d->doc().at("_id").as_int32());
    return true;
  });
  return out;
}

TEST(Store, RecoversFromCheckpointAndJournal) {
  testing_support::TempDir dir;
  Store::Options o;
  o.dbpath = dir.path().string();
  {
    Store s(o);
    for (int i = 0; i < 5; ++i) insert(s, "a", {{"_id", int32_t{i}}});
    // Writing a checkpoint rotates the journal and removes the older files, so 0 to 4 can come
    // back only from the checkpoint and everything below only from the newer journal.
    s.checkpoint();
    for (int i = 5; i < 8; ++i) insert(s, "a", {{"_id", int32_t{i}}});
    {
      Store::WriteScope ws(s, "db", "a", false);
      auto slot = ws.coll()->slot_of(id_key_of(Value(int32_t{2})));
      ASSERT_TRUE(slot);
      // Replaying a delete uses the logged document only for its _id key, so the _id alone is
      // enough.
      core::Document idd{{"_id", int32_t{2}}};
      ws.log(WriteOp::kDelete, core::to_bson_bytes(idd));
      ws.coll()->remove_slot(*slot);
      ws.commit();
    }
    insert(s, "a", {{"_id", int32_t{2}}});
    insert(s, "b", {{"_id", int32_t{1}}});
    uint64_t lsn = 0;
    s.drop("db", "b", &lsn);
    s.shutdown();
  }
  Store s2(o);
  // 2 was deleted and inserted again, so it comes back last: replay must apply the records in the
  // order they were logged.
  EXPECT_EQ(ids(s2, "a"), (std::vector<int32_t>{0, 1, 3, 4, 5, 6, 7, 2}));
  EXPECT_FALSE(s2.get("db", "b"));
  // Numeric _id keys are normalised.
  EXPECT_TRUE(s2.get("db", "a")->find_id(id_key_of(Value(int64_t{3}))));
  EXPECT_TRUE(s2.get("db", "a")->find_id(id_key_of(Value(3.0))));
}

TEST(Store, TimeSeriesSurvivesRestart) {
  testing_support::TempDir dir;
  Store::Options o;
  o.dbpath = dir.path().string();
  core::Document options{{"timeseries", core::Document{{"timeField", "_id"}}}};
  {
    Store s(o);
    ASSERT_TRUE(s.create("db", "ticks", CollKind::kTimeSeries, options, nullptr));
    for (int32_t i = 0; i < 3000; ++i) {
      // Documents 0 to 999 land in the checkpoint and the rest in the journal. The split falls
      // inside a group sharing one _id: 999, 1000 and 1001 all have 333.
      if (i == 1000) s.checkpoint();
      Store::WriteScope ws(s, "db", "ticks", false);
      std::string bytes = core::to_bson_bytes(core::Document{{"_id", core::DateTime{i / 3}}, {"n", i}});
      ws.log(WriteOp::kInsert, bytes);
      ws.coll()->append(bytes);
      ws.commit();
    }
    s.shutdown();
  }
  Store s(o);
  CollPtr c = s.get("db", "ticks");
  ASSERT_TRUE(c);
  // Replaying a write into an unknown collection would make a plain one, so this kind must come
  // from the create record in the checkpoint.
  EXPECT_EQ(c->kind, CollKind::kTimeSeries);
  int32_t next = 0;
  c->snapshot().for_each([&](const DocPtr& d) {
    // Checks order and completeness together: a document lost, doubled or moved shifts every later
    // n.
    EXPECT_EQ(d->doc().at("n").as_int32(), next++);
    return true;
  });
  EXPECT_EQ(next, 3000);
}

// A power cut: every byte the journal wrote but did not sync is lost; nothing after the cut
// reaches the disk.
class PowerCutLayer : public FileLayer {
 public:
  bool write(int fd, const char* p, size_t n, size_t* written) override {
    std::lock_guard lk(mu_);
    // After the cut the write still reports full success, so the store carries on unaware that the
    // bytes were discarded.
    if (written) *written = n;
    if (cut_) return true;
    return FileLayer::write(fd, p, n, written);
  }
  bool sync(int fd) override {
    std::lock_guard lk(mu_);
    if (cut_) return true;
    if (!FileLayer::sync(fd)) return false;
    struct stat st {};
    ::fstat(fd, &st);
    // The lock is held from the sync to here, so no write through this layer can slip in between
    // and have its bytes counted as synced.
    synced_[path_of(fd)] = static_cast<uint64_t>(st.st_size);
    return true;
  }
  void cut() {
    std::lock_guard lk(mu_);
    cut_ = true;
  }
  bool is_cut() {
    std::lock_guard lk(mu_);
    return cut_;
  }
  // What is on disk before the layer is used counts as synced.
  void baseline(const std::filesystem::path& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir))
      synced_[std::filesystem::canonical(e.path()).string()] = std::filesystem::file_size(e.path());
  }
  // Truncates the journal files to what was synced.
  void apply(const std::filesystem::path& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.rfind("journal.", 0) != 0) continue;
      auto it = synced_.find(std::filesystem::canonical(e.path()).string());
      // A journal file that was never synced loses all its content.
      uint64_t keep = it == synced_.end() ? 0 : it->second;
      // The smaller size is taken because resizing to a larger one would extend the file with
      // zeros.
      std::filesystem::resize_file(e.path(), std::min<uint64_t>(keep, std::filesystem::file_size(e.path())));
    }
  }

 private:
  // Resolves the descriptor through /proc to the path used as the key in synced_; readlink adds no
  // terminator, so the length comes from its result.
  static std::string path_of(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  std::mutex mu_;
  bool cut_ = false;
  std::map<std::string, uint64_t> synced_;
};

// All rounds share one directory and one id counter, so each recovery must also keep what earlier
// rounds acknowledged.
TEST(Store, AcknowledgedWritesSurvivePowerCuts) {
  testing_support::TempDir dir;
  Store::Options o;
  o.dbpath = dir.path().string();
  o.sync = SyncMode::kAlways;
  o.checkpoint_interval_s = 3600;
  std::set<int32_t> acked;
  std::atomic<int32_t> next{0};
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    PowerCutLayer layer;
    layer.baseline(dir.path());
    set_file_layer(&layer);
    std::mutex mu;
    std::vector<int32_t> mine;
    {
      Store s(o);
      std::vector<std::thread> writers;
      for (int w = 0; w < 4; ++w)
        writers.emplace_back([&, w] {
          while (!layer.is_cut()) {
            int32_t id = next++;
            uint64_t lsn;
            {
              Store::WriteScope ws(s, "db", "cut", true);
              core::Document d{{"_id", id}};
              std::string bytes = core::to_bson_bytes(d);
              ws.log(WriteOp::kInsert, bytes);
              ws.coll()->insert(make_doc(bytes));
              lsn = ws.commit();
            }
            if (w % 2 == 0) {
              s.wait_durable(lsn, std::nullopt);
            } else {  // the connections' way: a callback from the journal
              std::promise<void> p;
              s.when_durable(lsn, std::nullopt, [&p](bool) { p.set_value(); });
              p.get_future().wait();
            }
            // A sync after the cut claims success without doing anything. Seeing no cut here,
            // after the wait, means the sync behind it was real; otherwise the id is left out,
            // though it may still be on disk.
            if (layer.is_cut()) break;  // acknowledged only before the power went
            std::lock_guard lk(mu);
            mine.push_back(id);
          }
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 40));
      layer.cut();
      for (auto& t : writers) t.join();
    }
    // The store is closed by now, and the files must shrink before the next one recovers from
    // them.
    layer.apply(dir.path());
    set_file_layer(nullptr);
    acked.insert(mine.begin(), mine.end());
    Store s(o);
    CollPtr c = s.get("db", "cut");
    ASSERT_TRUE(c || acked.empty());
    std::set<int32_t> present;
    if (c)
      c->snapshot().for_each([&](const DocPtr& d) {
        present.insert(d->doc().at("_id").as_int32());
        return true;
      });
    // Only this direction is checked: unacknowledged documents may survive too.
    for (int32_t id : acked) ASSERT_TRUE(present.count(id)) << "acknowledged " << id << " lost at cut " << round;
  }
  // Guards against a run that passes because hardly anything was acknowledged.
  EXPECT_GT(acked.size(), 50u);
}

}  // namespace
