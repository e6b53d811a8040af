// The BSON corpus through the server: every valid document comes back byte for byte, every
// undecodable one is refused (22, or a closed connection when its length breaks the framing)
// while the server keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/testing.h"
#include "docstore/tests/mongo_helpers.h"

using namespace dstest;
namespace fs = std::filesystem;

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string bson_bytes(const bson_t* b) { return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len); }

// {_id: <n>} followed by the elements of doc.
std::string with_id(const std::string& doc, int32_t id) {
  std::string out;
  put32(out, 0);
  out.push_back(0x10);
  out.append("_id", 4);
  put32(out, static_cast<uint32_t>(id));
  out.append(doc.substr(4));
  uint32_t n = static_cast<uint32_t>(out.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::string without_first(const std::string& doc) {
  // Drops the leading int32 _id element (1 + 4 + 4 bytes).
  std::string out;
  put32(out, static_cast<uint32_t>(doc.size() - 9));
  out.append(doc.substr(13));
  return out;
}

class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  void send(const std::string& m) { ASSERT_EQ(::write(fd_, m.data(), m.size()), static_cast<ssize_t>(m.size())); }
  // The reply body, or nullopt when the server closed the connection.
  std::optional<std::string> recv() {
    std::string h = read_n(16);
    if (h.size() < 16) return std::nullopt;
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(h[static_cast<size_t>(i)]);
    std::string rest = read_n(len - 16);
    if (rest.size() < len - 16) return std::nullopt;
    return rest.substr(5);  // flagBits + section kind
  }

 private:
  std::string read_n(size_t n) {
    std::string s;
    char buf[4096];
    while (s.size() < n) {
      ssize_t r = ::read(fd_, buf, std::min(sizeof buf, n - s.size()));
      if (r <= 0) break;
      s.append(buf, static_cast<size_t>(r));
    }
    return s;
  }
  int fd_;
};

std::string op_msg_with_sequence(const std::string& body, const std::string& doc) {
  std::string m(16, '\0');
  put32(m, 0);
  m.push_back('\0');
  m += body;
  m.push_back('\1');
  put32(m, static_cast<uint32_t>(4 + 10 + doc.size()));
  m.append("documents", 10);
  m += doc;
  std::string h;
  put32(h, static_cast<uint32_t>(m.size()));
  put32(h, 1);
  put32(h, 0);
  put32(h, 2013);
  m.replace(0, 16, h);
  return m;
}

int32_t reply_code(const std::string& body) {
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(body.data()), body.size())) return -1;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &b, "code")) return bson_iter_int32(&it);
  return 0;
}

TEST(BsonCorpus, RoundTripsThroughTheServer) {
  fs::path dir = fs::path(CORVANE_SHARED_DIR) / "conformance" / "bson-corpus";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "needs the folder " << dir.string();
  testing_support::DocstoreServer server(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll c(cl, "corpus", "docs");
  int id = 0, valid = 0, refused = 0, failed = 0;
  std::string insert_body;
  {
    bson_t* b = BCON_NEW("insert", BCON_UTF8("raw"), "$db", BCON_UTF8("corpus"));
    insert_body = bson_bytes(b);
    bson_destroy(b);
  }
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::ifstream in(f);
    auto j = nlohmann::json::parse(in);
    for (auto& v : j.value("valid", nlohmann::json::array())) {
      std::vector<std::string> inputs = {unhex(v["canonical_bson"].get<std::string>())};
      if (v.contains("degenerate_bson")) inputs.push_back(unhex(v["degenerate_bson"].get<std::string>()));
      for (const auto& raw : inputs) {
        ++id;
        std::string doc = with_id(raw, id);
        bson_t b;
        ASSERT_TRUE(bson_init_static(&b, reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
        bson_error_t err;
        bool ok = mongoc_collection_insert_one(c.c, &b, json(R"({"validate":false})").get(), nullptr, &err);
        std::string back;
        if (ok) {
          bson_t* filter = BCON_NEW("_id", BCON_INT32(id));
          mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.c, filter, nullptr, nullptr);
          const bson_t* d;
          if (mongoc_cursor_next(cur, &d)) back = without_first(bson_bytes(d));
          mongoc_cursor_destroy(cur);
          bson_destroy(filter);
        }
        if (!ok || back != raw) {
          ++failed;
          ADD_FAILURE() << f.filename() << ": " << v["description"]
                        << (ok ? ": changed" : std::string(": ") + err.message);
        } else {
          ++valid;
        }
      }
    }
    for (auto& e : j.value("decodeErrors", nlohmann::json::array())) {
      std::string raw = unhex(e["bson"].get<std::string>());
      RawConn conn(server.port());
      conn.send(op_msg_with_sequence(insert_body, raw));
      auto reply = conn.recv();
      if (reply && reply_code(*reply) != 22) {
        ++failed;
        ADD_FAILURE() << f.filename() << ": " << e["description"] << ": accepted (code " << reply_code(*reply) << ")";
      } else {
        ++refused;
      }
      bson_error_t err;
      ASSERT_TRUE(cl.ok("admin", R"({"ping":1})", &err)) << "server stopped serving after " << e["description"];
    }
  }
  std::printf("corpus: %d valid round-tripped, %d invalid refused, %d failed\n", valid, refused, failed);
  EXPECT_GT(valid, 100);
}

}  // namespace
