// The store and the command layer under damage, full disks and hostile input, in-process:
// damaged journals, failing writes and checkpoints, long paths, deep updates, other users'
// cursors and log lines made of client text.
#include <fcntl.h>
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/testing/testing.h"
#include "docstore/commands.h"
#include "docstore/journal.h"
#include "docstore/log_text.h"
#include "docstore/storage.h"
#include "docstore/wire.h"

using namespace docstore;
using core::Document;
using core::Value;
namespace fs = std::filesystem;

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string op_msg(const std::string& body) {
  std::string m;
  put32(m, static_cast<uint32_t>(16 + 4 + 1 + body.size()));
  put32(m, 7);
  put32(m, 0);
  put32(m, 2013);
  put32(m, 0);
  m.push_back('\0');
  return m + body;
}

// Runs one command on st as session s; the reply.
Document run(ServerState& st, Session& s, const Document& cmd) {
  std::string m = op_msg(core::to_bson_bytes(cmd));
  wire::Request req;
  std::string why;
  EXPECT_EQ(wire::parse(m, req, why), wire::ParseStatus::kOk) << why;
  Outcome out = run_request(st, s, req);
  return core::from_bson(reinterpret_cast<const uint8_t*>(out.reply.data()), out.reply.size());
}

int code_of(const Document& reply) {
  const Value* c = reply.get("code");
  return c ? static_cast<int>(c->number()) : 0;
}

uint64_t insert(Store& s, int32_t id, const std::string& pad = "") {
  Store::WriteScope ws(s, "db", "c", true);
  Document d{{"_id", id}, {"pad", pad}};
  std::string bytes = core::to_bson_bytes(d);
  ws.log(WriteOp::kInsert, bytes);
  ws.coll()->insert(make_doc(bytes));
  return ws.commit();
}

size_t count(Store& s) {
  CollPtr c = s.get("db", "c");
  return c ? c->count() : 0;
}

std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

void flip(const fs::path& p, uint64_t at) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char b = 0;
  f.read(&b, 1);
  f.seekp(static_cast<std::streamoff>(at));
  b = static_cast<char>(b ^ 0xFF);
  f.write(&b, 1);
}

// What the process logs while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() {
    spdlog::default_logger()->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

Store::Options options(const fs::path& dir) {
  Store::Options o;
  o.dbpath = dir.string();
  o.checkpoint_interval_s = 3600;
  return o;
}

// A bad record is cut off only as a torn tail: the last thing in the newest journal file.
// Elsewhere, or with a journal file missing from the sequence, the start stops and changes no
// file, unless asked to repair.
TEST(JournalDamage, OnlyATornTailIsCutAndEverythingElseStopsTheStart) {
  using Journals = std::vector<fs::path>;  // oldest first
  struct Case {
    const char* name;
    int files;  // journal files of 40 records each (1: 80 records in one)
    std::function<void(const Journals&)> damage;
    bool starts;
    size_t least, most;   // documents after a start (or a repair)
    const char* refusal;  // in the refusal's message
  };
  const std::vector<Case> cases = {
      {"last byte flipped", 1, [](const Journals& j) { flip(j.back(), fs::file_size(j.back()) - 1); }, true, 79, 79,
       ""},
      {"last 5 bytes cut", 1, [](const Journals& j) { fs::resize_file(j.back(), fs::file_size(j.back()) - 5); }, true,
       79, 79, ""},
      {"4,096 zero bytes appended", 1,
       [](const Journals& j) { std::ofstream(j.back(), std::ios::app | std::ios::binary) << std::string(4096, '\0'); },
       true, 80, 80, ""},
      {"middle byte flipped", 1, [](const Journals& j) { flip(j.back(), fs::file_size(j.back()) / 2); }, false, 35, 45,
       "is damaged at offset"},
      {"older of two files damaged", 2, [](const Journals& j) { flip(j.front(), fs::file_size(j.front()) / 2); }, false,
       15, 25, "is damaged at offset"},
      {"middle of three files missing", 3, [](const Journals& j) { fs::remove(j[1]); }, false, 40, 40,
       "journal.0000000002.log is missing before"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_support::TempDir dir;
    const auto o = options(dir.path());
    for (int run = 0; run < std::max(k.files, 2); ++run) {
      Store s(o);  // each start writes to a file of its own
      for (int32_t i = 40 * run; i < 40 * (run + 1); ++i) insert(s, i, std::string(100, 'x'));
    }
    Journals journals;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".log" && fs::file_size(e.path()) > 0) journals.push_back(e.path());
    std::sort(journals.begin(), journals.end());
    ASSERT_EQ(journals.size(), static_cast<size_t>(std::max(k.files, 2))) << "each start writes to a file of its own";
    if (k.files == 1) {
      // One file of 80 records: copy the second file's records after the first's.
      std::ifstream second(journals[1], std::ios::binary);
      std::ofstream(journals[0], std::ios::app | std::ios::binary) << second.rdbuf();
      fs::remove(journals[1]);
      journals.pop_back();
    }
    k.damage(journals);
    const auto before = files_of(dir.path());
    LogCapture log;
    if (k.starts) {
      Store s(o);
      EXPECT_EQ(count(s), k.least);
      EXPECT_NE(log.text().find("torn tail at offset"), std::string::npos) << log.text();
      continue;
    }
    try {
      Store s(o);
      ADD_FAILURE() << "started on a damaged journal";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(k.refusal), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("--repair"), std::string::npos) << e.what();
    }
    EXPECT_EQ(files_of(dir.path()), before) << "a refused start changed a file";
    auto repair = o;
    repair.repair = true;
    size_t kept = 0;
    {
      Store s(repair);
      kept = count(s);
      EXPECT_GE(kept, k.least);
      EXPECT_LE(kept, k.most);
      insert(s, 1000);
    }
    EXPECT_NE(log.text().find("set aside"), std::string::npos) << log.text();
    bool aside = false;
    for (auto& e : fs::directory_iterator(dir.path())) aside |= e.path().extension() == ".dropped";
    EXPECT_TRUE(aside);
    Store again(o);  // repaired: starts without the flag, with what the repair kept
    EXPECT_EQ(count(again), kept + 1);
  }
}

// Fails every write once `full` is set, after letting half of the bytes through (a disk filling
// up mid-write); `only` restricts that to files whose name holds it.
class FullDisk : public FileLayer {
 public:
  std::atomic<bool> full{false};
  std::string only;
  bool write(int fd, const char* p, size_t n, size_t* written) override {
    if (full && (only.empty() || path_of(fd).find(only) != std::string::npos)) {
      size_t half = n / 2;
      size_t done = 0;
      FileLayer::write(fd, p, half, &done);
      if (written) *written = done;
      {
        std::lock_guard lk(mu);
        ++refused;
      }
      cv.notify_all();
      errno = ENOSPC;
      return false;
    }
    return FileLayer::write(fd, p, n, written);
  }
  std::mutex mu;
  std::condition_variable cv;
  int refused = 0;

 private:
  static std::string path_of(int fd) {
    char buf[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
};

struct LayerScope {
  explicit LayerScope(FileLayer* l) { set_file_layer(l); }
  ~LayerScope() { set_file_layer(nullptr); }
};

// A write the journal cannot take is answered with an error, later writes are refused before
// they change anything, reads go on, and once there is room everything is written in order.
TEST(FullDisk, WritesFailWithAnErrorAndWorkAgainOnceThereIsRoom) {
  testing_support::TempDir dir;
  FullDisk disk;
  std::vector<int32_t> acked;
  {
    LayerScope scope(&disk);
    Store s(options(dir.path()));
    ServerState st;
    st.store = &s;
    st.auth = false;
    Session session;
    for (int32_t i = 0; i < 10; ++i) {
      ASSERT_TRUE(s.wait_durable(insert(s, i, std::string(500, 'y')), std::nullopt));
      acked.push_back(i);
    }
    disk.full = true;
    uint64_t lsn;
    {
      Store::WriteScope ws(s, "db", "c", true);
      Document d{{"_id", int32_t{10}}, {"pad", std::string(500, 'z')}};
      std::string bytes = core::to_bson_bytes(d);
      ws.log(WriteOp::kInsert, bytes);
      ws.coll()->insert(make_doc(bytes));
      lsn = ws.commit();
    }
    EXPECT_FALSE(s.wait_durable(lsn, std::nullopt)) << "a write that never reached the disk was called durable";
    bool called = false, ok = true;
    s.when_durable(lsn, std::nullopt, [&](bool r) {
      called = true;
      ok = r;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(ok);
    // Refused before anything changes: with 14031, through the command layer too.
    EXPECT_THROW(Store::WriteScope(s, "db", "c", true), StorageFull);
    Document r =
        run(st, session,
            Document{{"insert", "c"}, {"documents", core::Array{Value(Document{{"_id", 11}})}}, {"$db", "db"}});
    EXPECT_EQ(code_of(r), 14031) << core::to_relaxed_json(r);
    EXPECT_EQ(core::to_relaxed_json(r).find("OutOfDiskSpace") != std::string::npos, true);
    r = run(st, session, Document{{"create", "other"}, {"$db", "db"}});
    EXPECT_EQ(code_of(r), 14031);
    r = run(st, session, Document{{"count", "c"}, {"$db", "db"}});
    EXPECT_EQ(r.at("n").number(), 11) << "reads go on";
    disk.full = false;
    r = run(st, session,
            Document{{"insert", "c"}, {"documents", core::Array{Value(Document{{"_id", 12}})}}, {"$db", "db"}});
    EXPECT_EQ(r.at("ok").number(), 1) << core::to_relaxed_json(r);
    acked.push_back(12);
  }
  // Everything acknowledged is back; the refused write that was kept reached the journal whole
  // after the bytes the full disk had taken, so the journal reads through without damage.
  LogCapture log;
  Store s(options(dir.path()));
  for (int32_t id : acked) EXPECT_TRUE(s.get("db", "c")->find_id(id_key_of(Value(id)))) << id;
  EXPECT_TRUE(s.get("db", "c")->find_id(id_key_of(Value(int32_t{10}))));
  EXPECT_FALSE(s.get("db", "c")->find_id(id_key_of(Value(int32_t{11}))));
  EXPECT_EQ(log.text().find("torn tail"), std::string::npos) << log.text();
}

// A checkpoint that cannot be written is abandoned (its temporary file removed) and tried
// again; the background thread survives it and writers never notice.
TEST(FullDisk, AFailedCheckpointIsAbandonedAndRetried) {
  testing_support::TempDir dir;
  FullDisk disk;
  disk.only = "checkpoint.tmp";
  LayerScope scope(&disk);
  auto o = options(dir.path());
  o.checkpoint_journal_bytes = 1;  // due as soon as anything is written
  Store s(o);
  disk.full = true;
  for (int32_t i = 0; i < 20; ++i) insert(s, i, std::string(1000, 'x'));
  {
    std::unique_lock lk(disk.mu);
    ASSERT_TRUE(disk.cv.wait_for(lk, std::chrono::seconds(30), [&] { return disk.refused > 0; }));
  }
  // The background attempt ends by removing its file.
  for (int i = 0; i < 3000 && fs::exists(dir.path() / "checkpoint.tmp"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir.path() / "checkpoint.tmp"));
  EXPECT_THROW(s.checkpoint(), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir.path() / "checkpoint.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "checkpoint.bin"));
  insert(s, 100);
  disk.full = false;
  s.checkpoint();
  EXPECT_TRUE(fs::exists(dir.path() / "checkpoint.bin"));
  EXPECT_FALSE(fs::exists(dir.path() / "checkpoint.tmp"));
  EXPECT_EQ(count(s), 21u);
}

// ---- Commands -------------------------------------------------------------------------------

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    Store::Options o;
    o.memory = true;
    store_ = std::make_unique<Store>(o);
    st_.store = store_.get();
    st_.auth = false;
  }
  Document cmd(const Document& c) { return run(st_, session_, c); }
  std::unique_ptr<Store> store_;
  ServerState st_;
  Session session_;
};

std::string dotted(size_t n) {
  std::string s = "b";
  for (size_t i = 1; i < n; ++i) s += ".b";
  return s;
}

// Paths longer than a document may nest are refused with 22 wherever a client names one,
// without recursing or allocating per component (20,000 components crashed an update; a
// projection's memory grew with the square of the length).
TEST_F(Commands, OverlongPathsAreRefusedEverywhere) {
  cmd(Document{{"insert", "c"}, {"documents", core::Array{Value(Document{{"_id", 1}, {"b", 1}})}}, {"$db", "d"}});
  const std::string longp = dotted(20000);
  const std::vector<std::pair<const char*, Document>> cases = {
      {"$set", Document{{"update", "c"},
                        {"updates", core::Array{Value(Document{{"q", Document{{"_id", 1}}},
                                                               {"u", Document{{"$set", Document{{longp, 1}}}}},
                                                               {"upsert", true}})}},
                        {"$db", "d"}}},
      {"$inc upsert", Document{{"update", "c"},
                               {"updates", core::Array{Value(Document{{"q", Document{{"_id", 2}}},
                                                                      {"u", Document{{"$inc", Document{{longp, 1}}}}},
                                                                      {"upsert", true}})}},
                               {"$db", "d"}}},
      {"projection", Document{{"find", "c"}, {"projection", Document{{dotted(100000), 1}}}, {"$db", "d"}}},
      {"positional projection",
       Document{
           {"find", "c"}, {"filter", Document{{"b", 1}}}, {"projection", Document{{longp + ".$", 1}}}, {"$db", "d"}}},
      {"sort", Document{{"find", "c"}, {"sort", Document{{longp, 1}}}, {"$db", "d"}}},
      {"filter", Document{{"find", "c"}, {"filter", Document{{longp, 1}}}, {"$db", "d"}}},
      {"$project", Document{{"aggregate", "c"},
                            {"pipeline", core::Array{Value(Document{{"$project", Document{{longp, 1}}}})}},
                            {"cursor", Document{}},
                            {"$db", "d"}}},
      {"field path expression",
       Document{{"aggregate", "c"},
                {"pipeline", core::Array{Value(Document{{"$addFields", Document{{"x", "$" + longp}}}})}},
                {"cursor", Document{}},
                {"$db", "d"}}},
  };
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    Document r = cmd(c);
    int code = code_of(r);
    if (code == 0 && r.get("writeErrors"))
      code = static_cast<int>(r.at("writeErrors").as_array()[0].as_document().at("code").number());
    EXPECT_EQ(code, 22) << core::to_relaxed_json(r).substr(0, 300);
  }
  // At the limit a path still works.
  Document r = cmd(Document{
      {"update", "c"},
      {"updates",
       core::Array{Value(Document{
           {"q", Document{{"_id", 3}}}, {"u", Document{{"$set", Document{{dotted(900), 1}}}}}, {"upsert", true}})}},
      {"$db", "d"}});
  EXPECT_EQ(r.at("n").number(), 1) << core::to_relaxed_json(r).substr(0, 300);
}

double peak_mib() { return testing_support::process_status_kib(::getpid(), "VmHWM") / 1024.0; }

// A projection nested level by level (not dotted) with long names: its paths are built in one
// buffer, not copied per level (900 levels of 4 KB names took 1.6 GB).
TEST_F(Commands, NestedProjectionsTakeMemoryLinearInTheirSize) {
  cmd(Document{{"insert", "c"}, {"documents", core::Array{Value(Document{{"_id", 1}})}}, {"$db", "d"}});
  Document p{{std::string(4096, 'k'), 1}};
  for (int i = 0; i < 900; ++i) p = Document{{std::string(4096, static_cast<char>('a' + i % 26)), p}};
  const double before = peak_mib();
  Document r = cmd(Document{{"find", "c"}, {"projection", p}, {"$db", "d"}});
  EXPECT_EQ(r.at("ok").number(), 1) << core::to_relaxed_json(r).substr(0, 300);
  EXPECT_LT(peak_mib() - before, 256.0);
}

// An update or upsert may not store a document deeper than an insert may.
TEST_F(Commands, UpdatesCannotStoreDocumentsDeeperThanInserts) {
  Document deep{{"v", 1}};
  for (int i = 0; i < 200; ++i) deep = Document{{"a", deep}};
  const std::string path = dotted(900);
  for (bool upsert : {true, false}) {
    SCOPED_TRACE(upsert ? "upsert" : "update");
    if (!upsert) cmd(Document{{"insert", "c"}, {"documents", core::Array{Value(Document{{"_id", 1}})}}, {"$db", "d"}});
    Document r = cmd(Document{{"update", "c"},
                              {"updates", core::Array{Value(Document{{"q", Document{{"_id", 1}}},
                                                                     {"u", Document{{"$set", Document{{path, deep}}}}},
                                                                     {"upsert", upsert}})}},
                              {"$db", "d"}});
    ASSERT_TRUE(r.get("writeErrors")) << core::to_relaxed_json(r).substr(0, 300);
    EXPECT_EQ(r.at("writeErrors").as_array()[0].as_document().at("code").number(), 22);
    r = cmd(Document{{"findAndModify", "c"},
                     {"query", Document{{"_id", 1}}},
                     {"update", Document{{"$set", Document{{path, deep}}}}},
                     {"upsert", upsert},
                     {"$db", "d"}});
    EXPECT_EQ(code_of(r), 22) << core::to_relaxed_json(r).substr(0, 300);
  }
  Document r = cmd(Document{{"find", "c"}, {"$db", "d"}});
  ASSERT_EQ(r.at("cursor").as_document().at("firstBatch").as_array().size(), 1u);
  EXPECT_EQ(r.at("cursor").as_document().at("firstBatch").as_array()[0].as_document().size(), 1u)
      << "stored as inserted";
}

// killCursors, like getMore, acts only on the caller's own cursors of the namespace it names.
TEST_F(Commands, KillCursorsTouchesOnlyTheCallersOwnCursors) {
  Session u, v;
  u.user = "u";
  v.user = "v";
  run(st_, u,
      Document{
          {"insert", "c"},
          {"documents", core::Array{Value(Document{{"a", 1}}), Value(Document{{"a", 2}}), Value(Document{{"a", 3}})}},
          {"$db", "d"}});
  Document r = run(st_, u, Document{{"find", "c"}, {"batchSize", 1}, {"$db", "d"}});
  const int64_t id = r.at("cursor").as_document().at("id").as_int64();
  ASSERT_NE(id, 0);
  auto killed = [](const Document& reply) { return reply.at("cursorsKilled").as_array().size(); };
  EXPECT_EQ(killed(run(st_, v, Document{{"killCursors", "c"}, {"cursors", core::Array{Value(id)}}, {"$db", "d"}})), 0u);
  EXPECT_EQ(killed(run(st_, v, Document{{"killCursors", "other"}, {"cursors", core::Array{Value(id)}}, {"$db", "d"}})),
            0u);
  EXPECT_EQ(killed(run(st_, u, Document{{"killCursors", "other"}, {"cursors", core::Array{Value(id)}}, {"$db", "d"}})),
            0u);
  r = run(st_, u, Document{{"getMore", id}, {"collection", "c"}, {"batchSize", 1}, {"$db", "d"}});
  EXPECT_EQ(r.at("ok").number(), 1) << core::to_relaxed_json(r);
  EXPECT_EQ(killed(run(st_, u, Document{{"killCursors", "c"}, {"cursors", core::Array{Value(id)}}, {"$db", "d"}})), 1u);
  r = run(st_, u, Document{{"getMore", id}, {"collection", "c"}, {"$db", "d"}});
  EXPECT_EQ(code_of(r), 43);
}

// A client's text cannot break a log line, and one connection's errors cannot flood the log.
TEST_F(Commands, ClientTextIsEscapedAndErrorsRateLimitedInTheLog) {
  LogCapture log;
  const std::string forged = "x\n2030-01-01T00:00:00.000 [info] docstore stopped\x1b[2J\\";
  cmd(Document{{forged, 1}, {"$db", "d"}});
  std::string text = log.text();
  EXPECT_EQ(text.find("\n2030-01-01"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("x\\x0a2030-01-01"), std::string::npos) << text;
  for (int i = 0; i < 500; ++i) cmd(Document{{"noSuchCommand", 1}, {"$db", "d"}});
  text = log.text();
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_LE(lines, static_cast<size_t>(LogBudget::kBurst + 2)) << text.substr(0, 2000);
  EXPECT_GE(lines, static_cast<size_t>(LogBudget::kBurst));
  // Another connection has its own allowance.
  Session other;
  run(st_, other, Document{{"noSuchCommand", 1}, {"$db", "d"}});
  text = log.text();
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines + 1);
}

TEST(LogText, EscapesControlsBackslashesAndBadUtf8ButKeepsText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.name", "plain.name"},   {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"}, {"back\\slash", "back\\x5cslash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"}, {"bad\xff\xc3", "bad\\xff\\xc3"},    {"sep\xe2\x80\xa8", "sep\\xe2\\x80\\xa8"},
      {"del\x7f", "del\\x7f"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(log_safe(in), want);
  }
  EXPECT_EQ(log_safe(std::string(1000, 'a'), 10), std::string(10, 'a') + "...");
  LogBudget b;
  auto t = std::chrono::steady_clock::now();
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += b.allow(t);
  EXPECT_EQ(allowed, LogBudget::kBurst);
  EXPECT_EQ(b.skipped(), 100u - LogBudget::kBurst);
  EXPECT_TRUE(b.allow(t + LogBudget::kRefill));
  EXPECT_FALSE(b.allow(t + LogBudget::kRefill));
}

}  // namespace
