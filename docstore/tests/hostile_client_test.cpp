// The server program against clients that do not log in, against a full disk and against
// commands that would hold more than their limit: memory before login stays bounded, idle
// unauthenticated connections are closed, monitoring connections and logged-in clients are served
// as before, a write the disk cannot take gets an error reply, and a stage that would hold too
// much fails its command with MongoDB's answer and gives its memory back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/testing/testing.h"
#include "core/value/value.h"
#include "docstore/tests/mongo_helpers.h"

using namespace dstest;
using testing_support::DocstoreServer;

namespace {

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string header(uint32_t length) {
  std::string h;
  put32(h, length);
  put32(h, 1);
  put32(h, 0);
  put32(h, 2013);
  return h;
}

std::string op_msg(const core::Document& body) {
  std::string b = core::to_bson_bytes(body);
  std::string m = header(static_cast<uint32_t>(16 + 5 + b.size()));
  put32(m, 0);
  m.push_back('\0');
  return m + b;
}

// A raw loopback connection.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    timeval tv{30, 0};  // only a safety net: every wait below ends on the server's answer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool send(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Waits for the server: true when it closed the connection.
  bool closed_by_server() {
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  // One whole reply's body length, or -1 when the connection ended.
  int reply() {
    char h[16];
    if (!read_all(h, 16)) return -1;
    uint32_t len;
    std::memcpy(&len, h, 4);
    std::string rest(len - 16, '\0');
    return read_all(rest.data(), rest.size()) ? static_cast<int>(len) : -1;
  }

 private:
  bool read_all(char* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

class BeforeLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ =
        new DocstoreServer(DocstoreServer::Options{{{"u", "p"}}, {"--sync=never", "--unauthenticated-idle-ms=400"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static double rss_mib() { return testing_support::process_status_kib(server_->pid(), "VmRSS") / 1024.0; }
  static DocstoreServer* server_;
};
DocstoreServer* BeforeLogin::server_ = nullptr;

// Declaring 48 MB costs a client 16 bytes: before login the server closes such a connection
// instead of allocating for it, and memory does not move.
TEST_F(BeforeLogin, LargeDeclaredMessagesAreRefusedWithoutAllocating) {
  const double before = rss_mib();
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<Raw>(server_->port()));
    ASSERT_TRUE(conns.back()->send(header(48'000'000)));
  }
  for (auto& c : conns) EXPECT_TRUE(c->closed_by_server());
  EXPECT_LT(rss_mib() - before, 64.0) << "resident memory grew for bytes never sent";
  // The handshake itself still fits.
  Raw ok(server_->port());
  ASSERT_TRUE(ok.send(op_msg(core::Document{{"hello", 1}, {"$db", "admin"}})));
  EXPECT_GT(ok.reply(), 16);
}

// A connection that has not logged in and sends nothing, or only part of a message, is closed
// after the limit; one that keeps sending heartbeats (a monitoring connection) stays.
TEST_F(BeforeLogin, IdleUnauthenticatedConnectionsAreClosedButHeartbeatsStay) {
  Raw silent(server_->port());
  Raw partial(server_->port());
  ASSERT_TRUE(partial.send(header(1000) + std::string(100, 'x')));
  Raw monitor(server_->port());
  for (int i = 0; i < 8; ++i) {  // 8 heartbeats 150 ms apart span three idle limits
    ASSERT_TRUE(monitor.send(op_msg(core::Document{{"hello", 1}, {"$db", "admin"}})));
    ASSERT_GT(monitor.reply(), 16) << "heartbeat " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
}

// Once logged in, a client sends large messages and idles as long as it likes.
TEST_F(BeforeLogin, LoggedInClientsAreUnaffected) {
  Client cl(server_->uri());
  Coll c(cl, "d", "big");
  bson_error_t err;
  ASSERT_TRUE(c.insert("{\"_id\":1,\"s\":\"" + std::string(2'000'000, 'x') + "\"}", &err)) << err.message;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // twice the unauthenticated limit
  ASSERT_TRUE(cl.ok("d", R"({"ping":1})", &err)) << err.message;
  EXPECT_EQ(c.find("{}").size(), 1u);
}

// Files may not grow past a limit the test sets for the server (RLIMIT_FSIZE, inherited): its
// writes then fail as on a full disk, and raising the limit gives the room back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(FullDiskServer, AWriteTheJournalCannotTakeGetsAnErrorAndOthersAreServed) {
  std::unique_ptr<DocstoreServer> server;
  {
    FileSizeLimit limit(1 << 20);  // the server's journal may reach 1 MiB
    server = std::make_unique<DocstoreServer>(DocstoreServer::Options{{}, {"--checkpoint-interval-s=3600"}});
  }
  Client writer(server->uri()), reader(server->uri());
  Coll w(writer, "d", "c");
  bson_error_t err{};
  int acked = 0;
  const std::string pad(4000, 'x');
  for (; acked < 1000; ++acked)
    if (!w.insert("{\"_id\":" + std::to_string(acked) + ",\"pad\":\"" + pad + "\"}", &err)) break;
  ASSERT_LT(acked, 1000) << "the limit never bit";
  EXPECT_EQ(err.code, 14031u) << err.message;
  // The server is up: reads go on, on this connection and others; writes are refused.
  Coll r(reader, "d", "c");
  EXPECT_GE(r.find("{}").size(), static_cast<size_t>(acked));
  EXPECT_FALSE(w.insert("{\"_id\":-1}", &err));
  EXPECT_EQ(err.code, 14031u) << err.message;
  // Room again: writes succeed.
  rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  rlimit current{};
  ::prlimit(server->pid(), RLIMIT_FSIZE, nullptr, &current);
  unlimited.rlim_max = current.rlim_max;
  unlimited.rlim_cur = current.rlim_max;
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << std::strerror(errno);
  ASSERT_TRUE(w.insert("{\"_id\":100000}", &err)) << err.message;
  // Nothing acknowledged is lost across a crash.
  server->kill9();
  server->restart();
  Client after(server->uri());
  Coll a(after, "d", "c");
  for (int i = 0; i < acked; ++i) ASSERT_EQ(a.find("{\"_id\":" + std::to_string(i) + "}").size(), 1u) << i;
  EXPECT_EQ(a.find("{\"_id\":100000}").size(), 1u);
}

// A blocking stage that would hold more than --max-stage-memory fails its command as MongoDB
// fails one that may not spill to disk; the same reads within the limit are answered, and the
// server's memory comes back to what it was.
TEST(StageMemory, AStageOverTheLimitFailsItsCommandAndGivesItsMemoryBack) {
  constexpr int kLimit = 4 << 20;
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never", "--max-stage-memory=" + std::to_string(kLimit)}});
  Client cl(server.uri());
  std::string docs;  // 2,000 documents of 4 KB: 8 MB, twice the limit
  for (int i = 0; i < 2000; ++i)
    docs += (i ? "," : "") + std::string("{\"_id\":") + std::to_string(i) + ",\"k\":" + std::to_string(i % 7) +
            ",\"pad\":\"" + std::string(4000, 'x') + "\"}";
  bson_error_t err;
  ASSERT_TRUE(cl.ok("d", R"({"insert":"c","documents":[)" + docs + "]}", &err)) << err.message;
  // 50,000 documents of 300 bytes over 5,000 keys: a $group of them runs on helper threads, each
  // run meeting every key, and holds about 3 MB once its runs merge.
  for (int b = 0; b < 5; ++b) {
    std::string small;
    for (int i = b * 10000; i < (b + 1) * 10000; ++i)
      small += (i % 10000 ? "," : "") + std::string("{\"_id\":") + std::to_string(i) +
               ",\"k\":" + std::to_string(i % 5000) + ",\"pad\":\"" + std::string(300, 'y') + "\"}";
    ASSERT_TRUE(cl.ok("d", R"({"insert":"m","documents":[)" + small + "]}", &err)) << err.message;
  }
  auto rss_mib = [&] { return testing_support::process_status_kib(server.pid(), "VmRSS") / 1024.0; };
  auto agg = [](const std::string& stages) { return R"({"aggregate":"c","cursor":{},"pipeline":)" + stages + "}"; };
  struct Row {
    const char* name;
    std::string cmd;
    uint32_t code;     // 0: answered
    const char* text;  // in the error's message
  };
  const std::vector<Row> rows = {
      {"$sort", agg(R"([{"$sort":{"k":1}}])"), 292,
       "Sort exceeded memory limit of 4194304 bytes, but did not opt in to external sorting."},
      {"$group $push", agg(R"([{"$group":{"_id":"$k","all":{"$push":"$$ROOT"}}}])"), 292,
       "Exceeded memory limit for $group, but didn't allow external sort."},
      {"$bucket", agg(R"([{"$bucket":{"groupBy":"$k","boundaries":[0,7],"output":{"p":{"$push":"$pad"}}}}])"), 292,
       "Exceeded memory limit for $group"},
      {"$facet", agg(R"([{"$facet":{"all":[{"$match":{}}]}}])"), 4031700, "which exceeds the limit of 4194304 bytes"},
      {"$lookup", agg(R"([{"$limit":1},{"$lookup":{"from":"c","pipeline":[],"as":"all"}}])"), 4568,
       "Total size of documents in c matching pipeline's $lookup stage exceeds 4194304 bytes"},
      {"find sort", R"({"find":"c","sort":{"k":1}})", 292, "Executor error during find command :: caused by :: Sort"},
      // Within the limit: a top-k sort holds only what it keeps, an unwound $lookup builds no array.
      {"$sort $limit", agg(R"([{"$sort":{"k":-1}},{"$limit":10}])"), 0, ""},
      {"find sort limit", R"({"find":"c","sort":{"k":1},"limit":10})", 0, ""},
      {"$lookup $unwind",
       agg(R"([{"$limit":2},{"$lookup":{"from":"c","pipeline":[],"as":"all"}},{"$unwind":"$all"},{"$count":"n"}])"), 0,
       ""},
      {"$group $sum", agg(R"([{"$group":{"_id":"$k","n":{"$sum":1}}}])"), 0, ""},
      {"$group $push over runs",
       R"({"aggregate":"m","cursor":{},"pipeline":[{"$group":{"_id":"$k","all":{"$push":"$$ROOT"}}}]})", 292,
       "Exceeded memory limit for $group"},
      // A group several runs hold is held once.
      {"$group over runs",
       R"({"aggregate":"m","cursor":{},"pipeline":[{"$group":{"_id":"$k","last":{"$last":"$$ROOT"}}},{"$count":"n"}]})",
       0, ""},
  };
  [[maybe_unused]] const double before = rss_mib();
  for (int round = 0; round < 3; ++round)
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      bson_error_t e{};
      const bool ok = cl.ok("d", r.cmd, &e);
      EXPECT_EQ(ok, r.code == 0) << e.message;
      if (r.code) {
        EXPECT_EQ(e.code, r.code) << e.message;
        EXPECT_NE(std::string(e.message).find(r.text), std::string::npos) << e.message;
      }
    }
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's allocator keeps freed memory in quarantine
  // What the refused stages held is freed and handed back (within a few seconds of the last read).
  double after = rss_mib();
  for (int i = 0; i < 50 && after > before + 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = rss_mib();
  }
  EXPECT_LT(after, before + 12) << "resident memory did not come back after the refused commands";
#endif
}

}  // namespace
