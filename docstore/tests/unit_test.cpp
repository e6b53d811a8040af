// Framing, checksums, the journal and recovery, tested in-process.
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

using namespace docstore;
using core::Value;

namespace {

// Appends v low byte first whatever the host's byte order, so 100 becomes 64 00 00 00.
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Builds one OP_MSG: header, flag bits, a kind 0 section with the body, then a kind 1 section for
// each document sequence. The header is filled in last because it carries the total length.
std::string op_msg(uint32_t flags, const std::string& body, const std::vector<std::pair<std::string, std::vector<std::string>>>& seqs = {},
                   bool checksum = false) {
  // Sixteen bytes hold the header's place, so the flags land at offset 16, the section kind at 20
  // and the body at 21. Tests that damage a message count on these offsets.
  std::string m(16, '\0');
  put32(m, flags | (checksum ? 1u : 0u));
  m.push_back('\0');
  m += body;
  for (auto& [id, docs] : seqs) {
    m.push_back('\1');
    // A sequence's size counts its own four bytes, the identifier with its terminator and the
    // documents, but not the kind byte before it. Two 12-byte documents under "documents" give 4 +
    // 9 + 1 + 24 = 38.
    size_t size = 4 + id.size() + 1;
    for (auto& d : docs) size += d.size();
    put32(m, static_cast<uint32_t>(size));
    m += id;
    m.push_back('\0');
    for (auto& d : docs) m += d;
  }
  // The length must already include the four checksum bytes that are still to come, since the
  // checksum is taken over the finished header.
  uint32_t len = static_cast<uint32_t>(m.size() + (checksum ? 4 : 0));
  std::string h;
  put32(h, len);
  // The request id, 7, is arbitrary; the 0 after it says that this answers no earlier message, and
  // 2013 is the OP_MSG opcode.
  put32(h, 7);
  put32(h, 0);
  put32(h, 2013);
  m.replace(0, 16, h);
  // The checksum argument is computed before put32 appends to m, so it covers everything except
  // itself.
  if (checksum) put32(m, crc32c(m.data(), m.size()));
  return m;
}

std::string doc(const core::Document& d) { return core::to_bson_bytes(d); }

TEST(Crc32c, KnownValue) {
  // This is the widely used check value of CRC-32C, which tells it from the other 32-bit CRCs.
  EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
  std::string big(1000, 'a');
  // The third argument carries on from an earlier checksum, so two halves fed in turn must give
  // the result of one pass.
  EXPECT_EQ(crc32c(big.data(), big.size()), crc32c(big.data() + 500, 500, crc32c(big.data(), 500)));
}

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
  // Offset 30 is the "r" of "insert", which turns into "s". The BSON stays well formed, so the
  // checksum is what has to reveal the change.
  bad[30] ^= 1;
  wire::Request r2;
  EXPECT_EQ(wire::parse(bad, r2, why), wire::ParseStatus::kClose);
  // moreToCome is read; an unknown required bit closes; exhaustAllowed is ignored.
  wire::Request r3;
  ASSERT_EQ(wire::parse(op_msg(2, body), r3, why), wire::ParseStatus::kOk);
  EXPECT_TRUE(r3.more_to_come);
  wire::Request r4;
  // OP_MSG keeps its low sixteen flag bits for required features, so bit 4 cannot be passed over,
  // while bit 16 lies in the optional half.
  EXPECT_EQ(wire::parse(op_msg(1u << 4, body), r4, why), wire::ParseStatus::kClose);
  wire::Request r5;
  EXPECT_EQ(wire::parse(op_msg(1u << 16, body), r5, why), wire::ParseStatus::kOk);
  // A body whose length runs past the message closes.
  std::string trunc = op_msg(0, body);
  // Offset 21 is the low byte of the body's length. It becomes 127, while the body really has 30
  // bytes and the message ends right after them.
  trunc[21] = 0x7F;
  wire::Request r6;
  EXPECT_EQ(wire::parse(trunc, r6, why), wire::ParseStatus::kClose);
}

TEST(Clock, ParsesInstantsWithOffsets) {
  EXPECT_EQ(parse_iso8601("1970-01-01T00:00:00Z"), 0);
  // An offset is subtracted to reach UTC: 09:20 less 5:30 is 03:50.
  EXPECT_EQ(parse_iso8601("2025-03-27T09:20:00+05:30"), parse_iso8601("2025-03-27T03:50:00Z"));
  EXPECT_EQ(parse_iso8601("2025-03-27T03:50:00.250Z").value() % 1000, 250);
  // Month 13 must give no value instead of rolling over into the next year.
  EXPECT_FALSE(parse_iso8601("2025-13-01T00:00:00Z"));
  ServerClock c;
  // A fixed clock stands still between calls, which is why exact comparisons work here; advance
  // moves it by milliseconds.
  c.configure("fixed:2024-03-05T20:00:00Z");
  EXPECT_EQ(c.now_ms(), *parse_iso8601("2024-03-05T20:00:00Z"));
  c.advance(1000);
  EXPECT_EQ(c.now_ms(), *parse_iso8601("2024-03-05T20:00:01Z"));
}

TEST(Scram, PreparedNamesAndBase64) {
  // "n,," is the header a SCRAM client sends first, and "biws" is the form in which it comes back
  // in the c= field of the final message.
  EXPECT_EQ(base64_encode("n,,"), "biws");
  EXPECT_EQ(base64_decode("biws").value(), "n,,");
  UserStore users;
  users.add("a,b=c", "pw");
  ScramConversation conv(ScramMech::kSha256, users);
  // In SCRAM a comma inside a name is sent as =2C and an equals sign as =3D, so the name has to be
  // decoded before it is looked up.
  EXPECT_TRUE(conv.start("n,,n=a=2Cb=3Dc,r=abc"));
  EXPECT_EQ(conv.user(), "a,b=c");
  ScramConversation bad(ScramMech::kSha256, users);
  // =2X is not one of the two permitted escapes, so the message is refused.
  EXPECT_FALSE(bad.start("n,,n=a=2Xb,r=abc"));
  // A wrong proof fails.
  auto first = conv.start("n,,n=a=2Cb=3Dc,r=abc");
  ASSERT_TRUE(first);
  // The first reply opens with r=, the nonce and a comma. With "r=abcXYZ,s=..." the comma is at 8,
  // so six characters are taken from position 2.
  std::string nonce = first->substr(2, first->find(',') - 2);
  // The proof has the 32 bytes of a SHA-256 result, so its length gives no reason to refuse it and
  // the value must.
  EXPECT_FALSE(conv.finish("c=biws,r=" + nonce + ",p=" + base64_encode(std::string(32, 'x'))));
}

TEST(Journal, TornTailIsDiscarded) {
  testing_support::TempDir dir;
  std::string d = dir.path().string();
  {
    // The block ends the journal's life before the file is measured and then written to by hand.
    Journal j(d, 1, 1, SyncMode::kAlways, 100);
    for (int i = 0; i < 10; ++i) j.wait(j.append("record" + std::to_string(i)), true);
  }
  std::string path = Journal::file_name(d, 1);
  // The size before the damage is the offset at which reading has to stop.
  auto size = std::filesystem::file_size(path);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    std::string torn;
    // The tail is fifteen bytes: the words 100 and 0, then the seven letters of "partial",
    // appended without going through the Journal.
    put32(torn, 100);
    put32(torn, 0);
    torn += "partial";
    ASSERT_EQ(::write(fd, torn.data(), torn.size()), static_cast<ssize_t>(torn.size()));
    ::close(fd);
  }
  int n = 0;
  // The payload handed to the callback begins with a 64-bit sequence number, counted from 1 in
  // this journal. The return value is where the good records end, so it must equal the size taken
  // earlier.
  uint64_t good = Journal::read_file(path, [&](std::string_view p) {
    Reader r(p);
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
  // The padding grows from nothing to 11000 bytes, so small and large records mix in the journal's
  // buffer.
  for (int i = 0; i < 12; ++i) bodies.push_back("body-" + std::to_string(i) + std::string(static_cast<size_t>(i * 1000), 'x'));
  {
    Journal j(d, 1, 1, SyncMode::kNever, 100);
    uint64_t last = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
      if (i % 3 == 0) {
        last = j.append(bodies[i]);
      } else {
        // The caller leaves kFrameBytes at the front for the journal to fill, then hands the whole
        // string over by move.
        std::string framed(Journal::kFrameBytes, '\0');
        framed += bodies[i];
        last = j.append_framed(std::move(framed));
      }
      // The waits come after records 3, 7 and 11. Records 4 and 8, both framed, therefore follow a
      // write-out, while framed record 5 follows 4 without a wait.
      if (i % 4 == 3) j.wait(last, false);  // sometimes written out, so the next finds it empty
    }
    j.wait(last, true);
  }
  size_t n = 0;
  Journal::read_file(Journal::file_name(d, 1), [&](std::string_view p) {
    Reader r(p);
    EXPECT_EQ(r.u64(), static_cast<uint64_t>(n + 1));
    // ASSERT returns from the callback alone, not from the test, which is enough to keep bodies[n]
    // in range if the file holds too many records.
    ASSERT_LT(n, bodies.size());
    // The first eight bytes are the sequence number; what follows must be the body, whichever way
    // it was appended.
    EXPECT_EQ(p.substr(8), bodies[n]);
    ++n;
  });
  EXPECT_EQ(n, bodies.size());
}

// Inserts one document as a complete write: the operation is logged, the same bytes go into the
// collection, and commit closes it. The scope's last argument, true, lets the first insert bring a
// collection into being.
void insert(Store& s, const std::string& coll, core::Document d) {
  Store::WriteScope ws(s, "db", coll, true);
  std::string bytes = core::to_bson_bytes(d);
  ws.log(WriteOp::kInsert, bytes);
  ws.coll()->insert(make_doc(bytes));
  uint64_t lsn = ws.commit();
  (void)lsn;
}

// Lists the _id values in the order the snapshot visits them, unsorted, because the recovery test
// checks that order too. A missing collection gives an empty list, and an _id is expected to be an
// int32.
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
    // Documents 0 to 4 come before the checkpoint and everything later after it, so reopening has
    // to join the two.
    for (int i = 0; i < 5; ++i) insert(s, "a", {{"_id", int32_t{i}}});
    s.checkpoint();
    for (int i = 5; i < 8; ++i) insert(s, "a", {{"_id", int32_t{i}}});
    {
      Store::WriteScope ws(s, "db", "a", false);
      // Slots are looked up by the normalised key of an _id, not by the value itself.
      auto slot = ws.coll()->slot_of(id_key_of(Value(int32_t{2})));
      ASSERT_TRUE(slot);
      // A delete is logged with nothing but the _id, which is enough to find the document again on
      // replay.
      core::Document idd{{"_id", int32_t{2}}};
      ws.log(WriteOp::kDelete, core::to_bson_bytes(idd));
      ws.coll()->remove_slot(*slot);
      ws.commit();
    }
    // Inserting 2 again after its delete puts it at the end, so its place in the result shows
    // whether both operations were replayed, and in order.
    insert(s, "a", {{"_id", int32_t{2}}});
    insert(s, "b", {{"_id", int32_t{1}}});
    uint64_t lsn = 0;
    s.drop("db", "b", &lsn);
    s.shutdown();
  }
  Store s2(o);
  // 0 to 4 without 2, then 5 to 7, then the 2 that was inserted anew.
  EXPECT_EQ(ids(s2, "a"), (std::vector<int32_t>{0, 1, 3, 4, 5, 6, 7, 2}));
  EXPECT_FALSE(s2.get("db", "b"));
  // Numeric _id keys are normalised.
  EXPECT_TRUE(s2.get("db", "a")->find_id(id_key_of(Value(int64_t{3}))));
  // The document was stored with an int32, yet the int64 and the double 3 must both lead to it.
  EXPECT_TRUE(s2.get("db", "a")->find_id(id_key_of(Value(3.0))));
}


// The _id table against a plain map: random adds, moves and erases, with few distinct hashes'
// worth of keys so that probe runs are long and erasing shifts entries.
TEST(IdIndex, AgreesWithAMap) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  IdIndex ix;
  std::map<std::string, size_t> want;
  std::vector<std::string> key_of_slot;
  // The index asks this callback for the key held in a slot. key_of_slot is never shortened, so
  // slots of erased or replaced keys can still be asked for.
  IdIndex::KeyAt key_at = [&](size_t s) { return key_of_slot[s]; };
  for (int step = 0; step < 200000; ++step) {
    std::string key = "k" + std::to_string(rng() % 5000);
    switch (rng() % 3) {
      case 0:
      case 1: {
        size_t slot = key_of_slot.size();
        // The key has to be in place before set is called, since key_at may be asked about the new
        // slot. A key drawn again gets a new slot, which must replace its old one.
        key_of_slot.push_back(key);
        ix.set(key, slot, key_at);
        want[key] = slot;
        break;
      }
      default:
        // The key may well be absent, so erasing something unknown is exercised too.
        ix.erase(key, key_at);
        want.erase(key);
    }
    // The full comparison costs 5000 lookups, so it runs every thousandth step. It asks for absent
    // keys as well, which would show an erase that left an entry behind.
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
  // i / 2 gives neighbours the same _id: 0 and 1 share 0, 2 and 3 share 1. The field n stays
  // unique and is what the order is checked by.
  auto tick = [&](int32_t i) { return core::Document{{"_id", core::DateTime{i / 2}}, {"n", i}, {"pad", pad}}; };
  auto ns = [](const CollSnapshot& snap, bool reverse = false) {
    std::vector<int32_t> out;
    snap.for_each([&](const DocPtr& d) {
      out.push_back(d->doc().at("n").as_int32());
      return true;
    }, reverse);
    return out;
  };
  std::vector<int32_t> want;
  // Declared outside the store's block so that the snapshot is still held after the store has
  // gone.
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
        // Taken after document 2500 is appended, so it holds 2501 documents, 0 to 2500, and the
        // 3499 later ones must not appear in it.
        if (i == 2500) early = ws.coll()->snapshot();
      }
      if (i == 3000) s.checkpoint();
    }
    CollPtr c = s.get("db", "ticks");
    EXPECT_EQ(c->count(), 6000u);
    // The date, the int32 and the padding have fixed widths, so each tick encodes to the same
    // number of bytes and one size can be multiplied.
    EXPECT_EQ(c->data_bytes(), 6000u * core::to_bson_bytes(tick(0)).size());
    EXPECT_EQ(ns(c->snapshot()), want);
    std::vector<int32_t> rev(want.rbegin(), want.rend());
    EXPECT_EQ(ns(c->snapshot(), true), rev);
    // Documents kept from a snapshot outlive the collection.
    DocPtr kept;
    // Returning false stops the walk at the first document, the one whose n is 0.
    early.for_each([&](const DocPtr& d) {
      kept = d;
      return false;
    });
    s.drop("db", "ticks", nullptr);
    EXPECT_EQ(kept->doc().at("n").as_int32(), 0);
    s.shutdown();
  }
  // Read after the drop and after the store's end, so the snapshot itself must be keeping its
  // blocks alive.
  EXPECT_EQ(ns(early), std::vector<int32_t>(want.begin(), want.begin() + 2501));
  {
    Store s(o);
    // Opening the folder again shows that the drop was recorded, not just the documents.
    EXPECT_FALSE(s.get("db", "ticks"));
  }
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
      // The checkpoint falls before document 1000 is appended, so documents on both sides of it
      // have to return after the restart.
      if (i == 1000) s.checkpoint();
      Store::WriteScope ws(s, "db", "ticks", false);
      // Three neighbours share an _id, so a recovery that merged equal ids would come out short.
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
  EXPECT_EQ(c->kind, CollKind::kTimeSeries);
  int32_t next = 0;
  c->snapshot().for_each([&](const DocPtr& d) {
    EXPECT_EQ(d->doc().at("n").as_int32(), next++);
    return true;
  });
  // The walk checks the order but cannot notice a missing end; the total does that.
  EXPECT_EQ(next, 3000);
}

// A power cut: every byte the journal wrote but did not sync is lost; nothing after the cut
// reaches the disk.
class PowerCutLayer : public FileLayer {
 public:
  // After the cut a write still reports complete success, so the journal carries on as if the
  // bytes had arrived. The lock is held through the real write, so a cut falls before or after it,
  // not in between.
  bool write(int fd, const char* p, size_t n, size_t* written) override {
    std::lock_guard lk(mu_);
    if (written) *written = n;
    if (cut_) return true;
    return FileLayer::write(fd, p, n, written);
  }
  // The size is noted after a successful sync, under the same lock that write takes. Bytes written
  // through this layer therefore cannot slip in between and be counted as synced.
  bool sync(int fd) override {
    std::lock_guard lk(mu_);
    if (cut_) return true;
    if (!FileLayer::sync(fd)) return false;
    struct stat st{};
    ::fstat(fd, &st);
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
    // Names are made canonical because path_of reads resolved paths from /proc, and the two must
    // agree as keys. Without these entries, journals left by earlier rounds would be cut to
    // nothing.
    for (auto& e : std::filesystem::directory_iterator(dir))
      synced_[std::filesystem::canonical(e.path()).string()] = std::filesystem::file_size(e.path());
  }
  // Truncates the journal files to what was synced.
  void apply(const std::filesystem::path& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n.rfind("journal.", 0) != 0) continue;
      auto it = synced_.find(std::filesystem::canonical(e.path()).string());
      // A journal file that was never synced keeps nothing.
      uint64_t keep = it == synced_.end() ? 0 : it->second;
      // resize_file can also lengthen a file, so the smaller size is used and no zero bytes are
      // added.
      std::filesystem::resize_file(e.path(), std::min<uint64_t>(keep, std::filesystem::file_size(e.path())));
    }
  }

 private:
  // Finds the path behind a descriptor through Linux's /proc. readlink does not end its result
  // with a zero byte, so the returned length is used; a failure gives an empty string.
  static std::string path_of(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Guards cut_ and synced_ while the store's threads run. baseline and apply do not lock, so call
  // them before the store opens and after it has closed.
  std::mutex mu_;
  bool cut_ = false;
  std::map<std::string, uint64_t> synced_;
};

TEST(Store, AcknowledgedWritesSurvivePowerCuts) {
  testing_support::TempDir dir;
  Store::Options o;
  o.dbpath = dir.path().string();
  o.sync = SyncMode::kAlways;
  // An hour is far longer than a round, which keeps timed checkpoints out of the way.
  o.checkpoint_interval_s = 3600;
  std::set<int32_t> acked;
  // Counts on through all rounds, so an id is not used twice.
  std::atomic<int32_t> next{0};
  std::mt19937 rng(7);
  for (int round = 0; round < 8; ++round) {
    // Declared before the store so that it outlives it, and installed before the store opens any
    // file.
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
            // The order matters: after the cut the layer claims success for lost bytes, so a
            // confirmation counts if the power is still on when checked afterwards.
            if (layer.is_cut()) break;  // acknowledged only before the power went
            std::lock_guard lk(mu);
            mine.push_back(id);
          }
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 40));
      // The writers loop until they see the cut, so it must come before the joins.
      layer.cut();
      for (auto& t : writers) t.join();
    }
    // The cut files are shortened after the store has closed and before the next one reads them.
    // The normal layer is restored in between, so recovery works on the real disk.
    layer.apply(dir.path());
    set_file_layer(nullptr);
    // The set grows over the rounds, so each recovery is also checked for ids acknowledged before
    // earlier cuts.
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
    // The check goes one way: an id that is present but was not acknowledged is fine, as its write
    // may have reached the disk before anyone was told.
    for (int32_t id : acked) ASSERT_TRUE(present.count(id)) << "acknowledged " << id << " lost at cut " << round;
  }
  // Without a minimum, a run that acknowledged next to nothing would pass.
  EXPECT_GT(acked.size(), 50u);
}


// ---- Commands run in-process ------------------------------------------------------------------

// Runs one OP_MSG command (with document sequences) on st; the reply's bytes.
std::string command(ServerState& st, const std::string& body,
                    const std::vector<std::pair<std::string, std::vector<std::string>>>& seqs = {}) {
  std::string m = op_msg(0, body, seqs);
  wire::Request req;
  std::string why;
  EXPECT_EQ(wire::parse(m, req, why), wire::ParseStatus::kOk) << why;
  // Each command gets a new session, so nothing held there passes from one to the next.
  Session session;
  return run_request(st, session, req).reply;
}

// The bytes of each document in a reply's cursor.firstBatch, as sent.
std::vector<std::string> first_batch(const std::string& reply) {
  bson_t b;
  bson_iter_t it, batch;
  std::vector<std::string> out;
  // bson_init_static looks at the reply's memory without copying, so the documents are copied out
  // into strings below.
  EXPECT_TRUE(bson_init_static(&b, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  // The iterator is used twice: first to search the reply, then, once batch is found, to walk the
  // array's elements.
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

// Takes over b: its bytes are copied first, then b is destroyed and must not be used again.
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
    bson_append_array_end(&sub, &inner);
    bson_append_document_end(&arr, &sub);
    bson_append_array_end(&b, &arr);
    const uint8_t bin[3] = {1, 2, 3};
    BSON_APPEND_BINARY(&b, "bin", BSON_SUBTYPE_BINARY, bin, 3);
    BSON_APPEND_REGEX(&b, "re", "^a", "i");
    bson_decimal128_t dec;
    bson_decimal128_from_string("1.50", &dec);
    BSON_APPEND_DECIMAL128(&b, "dec", &dec);
    BSON_APPEND_TIMESTAMP(&b, "ts", 5, 6);
    // Negative zero equals zero as a number, so a byte comparison is needed to see that its sign
    // survived.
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
    // The lone element has the key "5"; parsing and encoding again would name it "0".
    BSON_APPEND_INT32(&arr, "5", 1);
    bson_append_array_end(&sub, &arr);
    bson_append_document_end(&b, &sub);
    BSON_APPEND_UTF8(&b, "a", "y");
    docs.push_back(bytes_of(&b));
  }
  {
    // With nothing but an _id, this document becomes empty under some projections and stays
    // unchanged under others.
    bson_t b = BSON_INITIALIZER;
    BSON_APPEND_INT32(&b, "_id", 5);
    docs.push_back(bytes_of(&b));
  }
  command(st, doc({{"insert", "c"}, {"$db", "t"}}), {{"documents", docs}});
  const std::string plain = command(st, doc({{"find", "c"}, {"$db", "t"}}));
  const std::vector<std::string> stored = first_batch(plain);
  ASSERT_EQ(stored.size(), docs.size());
  {  // the reply itself, as libbson would encode it
    bson_t r = BSON_INITIALIZER, cur, arr;
    BSON_APPEND_DOCUMENT_BEGIN(&r, "cursor", &cur);
    BSON_APPEND_ARRAY_BEGIN(&cur, "firstBatch", &arr);
    for (size_t i = 0; i < stored.size(); ++i) {
      bson_t d;
      ASSERT_TRUE(bson_init_static(&d, reinterpret_cast<const uint8_t*>(stored[i].data()), stored[i].size()));
      // Array elements are keyed by their index as text; -1 lets libbson measure the key.
      bson_append_document(&arr, std::to_string(i).c_str(), -1, &d);
    }
    bson_append_array_end(&cur, &arr);
    // An int64 id of 0 says that the first batch was the whole result. Comparing bytes fixes this
    // type, the double in "ok" and the order of the fields.
    BSON_APPEND_INT64(&cur, "id", 0);
    BSON_APPEND_UTF8(&cur, "ns", "t.c");
    bson_append_document_end(&r, &cur);
    BSON_APPEND_DOUBLE(&r, "ok", 1.0);
    EXPECT_EQ(plain, bytes_of(&r));
  }

  // Exclusion is spelt as an int, a bool, a double and a 64-bit 0, and one case names a field that
  // no document has.
  const char* projections[] = {
      R"({"_id": 0})",          R"({"a": 0})",          R"({"_id": 0, "a": 0})",   R"({"a": false, "zz": 0})",
      R"({"_id": false, "b": {"$numberLong": "0"}})",   R"({"a": 0.0, "arr": 0})", R"({"bad": 0})",
      R"({"_id": 0, "nested": 0})", R"({"re": 0, "bin": 0, "dec": 0, "ts": 0, "n": 0})"};
  for (const char* desc : projections) {
    SCOPED_TRACE(desc);
    const core::Document p = core::from_json(desc);
    const std::vector<std::string> got =
        first_batch(command(st, doc({{"find", "c"}, {"projection", p}, {"$db", "t"}})));
    ASSERT_EQ(got.size(), stored.size());
    const query::Projection proj(p);
    for (size_t i = 0; i < stored.size(); ++i) {
      // The slow path serves as the reference: parse the stored bytes, project, encode again.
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
    // The last use is set back in time, so the test does not have to wait.
    c->last_used = std::chrono::steady_clock::now() - std::chrono::minutes(idle_min);
    return c;
  };
  int64_t idle = m.add(make(false, 11)), fresh = m.add(make(false, 1)), pinned = m.add(make(true, 60));
  EXPECT_NE(idle, 0);
  // With a limit of ten minutes the cursor idle for 11 goes and the one idle for 1 stays. The one
  // idle for 60 stays because of no_timeout.
  m.reap(std::chrono::minutes(10));
  EXPECT_FALSE(m.take(idle));
  EXPECT_TRUE(m.take(fresh));
  EXPECT_TRUE(m.take(pinned));
  EXPECT_FALSE(m.kill(fresh, "", ""));  // taken out, so unknown now
}

}  // namespace
