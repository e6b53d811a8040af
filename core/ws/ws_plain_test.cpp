// The websocket client on plain ws:// against the TradeX stand-in: handshake headers, binary
// frames apart from text, a refused handshake and what its texts leave out.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/http/http.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "core/ws/ws.h"
#include "peers/tradex_api/tradex_api.h"

using namespace std::chrono_literals;
using peers::tradex_api::Server;

namespace {

// Members are built in declaration order and destroyed in reverse, so the directory exists before
// the certificates are made from its path, and the server goes before the files do.
struct Plain : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::Pki pki = testing_support::make_test_pki(dir.path());
  std::unique_ptr<Server> server;
  std::string token;
  // Logs in over HTTPS first, because the websocket tests need the token the server issued. A
  // failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    peers::tradex_api::ServerOptions o;
    o.pki = pki;
    o.user = "AB12CD";
    o.app_key = "k";
    o.secret_key = "s";
    server = std::make_unique<Server>(o);
    core::http::Request rq;
    rq.method = "POST";
    rq.url = "https://127.0.0.1:" + std::to_string(server->rest_port()) + "/TradeXApi/v1/Login";
    rq.headers = {{"Content-Type", "application/json"}};
    rq.body = R"({"user_id": "AB12CD", "app_key": "k", "secret_key": "s", "source": "web"})";
    rq.ca_file = pki.ca_cert.string();
    ASSERT_EQ(core::http::perform(rq).status, 200);
    token = server->last_token();
  }
  // The token also travels in the query, which lets the tests check that descriptions leave it
  // out.
  std::string url(const std::string& t) {
    return "ws://127.0.0.1:" + std::to_string(server->ws_port()) + "?apitoken=" + t;
  }
};

// Callbacks fill this on the thread inside run_forever while the test thread polls it, hence the
// mutex.
struct Seen {
  std::mutex mu;
  std::vector<std::string> texts, binaries, errors;
  int closes = 0;
  std::optional<int> code;
};

// The callbacks hold a reference to s, so it must outlive the app's run. With binary false,
// on_binary stays empty and the client has to drop binary frames.
core::ws::App::Callbacks recorder(Seen& s, bool binary) {
  core::ws::App::Callbacks cb;
  cb.on_message = [&s](core::ws::App&, const std::string& m) {
    std::lock_guard lk(s.mu);
    s.texts.push_back(m);
  };
  if (binary) {
    cb.on_binary = [&s](core::ws::App&, std::string b) {
      std::lock_guard lk(s.mu);
      s.binaries.push_back(std::move(b));
    };
  }
  cb.on_error = [&s](core::ws::App&, const std::string& e) {
    std::lock_guard lk(s.mu);
    s.errors.push_back(e);
  };
  cb.on_close = [&s](core::ws::App&, std::optional<int> c, std::optional<std::string>) {
    std::lock_guard lk(s.mu);
    s.closes++;
    s.code = c;
  };
  return cb;
}

}  // namespace

TEST_F(Plain, HeadersOpenTheConnectionAndFramesArriveByKind) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "with on_binary" : "without on_binary");
    Seen seen;
    core::ws::Options o;
    o.headers = {{"UserID", "AB12CD"}, {"Token", token}};
    core::ws::App app(url(token), recorder(seen, binary), o);
    EXPECT_EQ(app.describe().find(token), std::string::npos);
    EXPECT_EQ(app.describe().find("?"), std::string::npos);
    // Both passes share one server, so only the increase over this count shows that the new
    // connection arrived.
    size_t before = server->handshakes();
    std::thread run([&] { app.run_forever(); });
    ASSERT_TRUE(Server::wait_for([&] { return server->handshakes() == before + 1 && server->open_sessions() >= 1; }));
    // The explicit length keeps the zero byte; without it the string would end after the first
    // byte.
    std::string bytes("\x01\x00\xff\x7f", 4);
    // Binary goes first: frames of one connection arrive in order, so once "after" is recorded the
    // binary frame has already been delivered or dropped, and its absence can be checked without a
    // sleep.
    server->send_binary(bytes);
    server->send_text("after");
    ASSERT_TRUE(Server::wait_for([&] {
      std::lock_guard lk(seen.mu);
      return !seen.texts.empty();
    }));
    {
      std::lock_guard lk(seen.mu);
      EXPECT_EQ(seen.texts, std::vector<std::string>{"after"});
      EXPECT_EQ(seen.binaries, binary ? std::vector<std::string>{bytes} : std::vector<std::string>{});
    }
    app.close();
    run.join();
    EXPECT_FALSE(app.refused_status());
    server->drop_all();
  }
}

TEST_F(Plain, RefusedHandshakeReportsItsStatusWithoutTheQuery) {
  Seen seen;
  core::ws::Options o;  // no headers: refused
  core::ws::App app(url(token), recorder(seen, true), o);
  // Needs no second thread, since a refused handshake ends the run by itself.
  app.run_forever();
  EXPECT_EQ(app.refused_status(), 401);
  EXPECT_EQ(server->refused_handshakes(), 1u);
  std::lock_guard lk(seen.mu);
  ASSERT_EQ(seen.errors.size(), 1u);
  // Comparing the whole text also proves that neither the query nor the token is in it.
  EXPECT_EQ(seen.errors[0], "websocket handshake refused: HTTP 401");
  EXPECT_EQ(seen.closes, 1);
  EXPECT_FALSE(seen.code);
}

TEST_F(Plain, SilencePastTheIdleLimitGivesTheConnectionUpWhilePingsKeepIt) {
  Seen seen;
  core::ws::Options o;
  o.headers = {{"UserID", "AB12CD"}, {"Token", token}};
  // Ten pings 100 ms apart last about a second, more than twice this limit, so the connection
  // survives only if pings count as frames.
  o.idle_timeout = 400ms;
  core::ws::App app(url(token), recorder(seen, true), o);
  std::thread run([&] { app.run_forever(); });
  ASSERT_TRUE(Server::wait_for([&] { return app.is_open(); }));
  // The peer's pings are frames too: a second of them keeps the connection.
  for (int i = 0; i < 10; i++) {
    server->ping_all();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(app.is_open());
  // Then nothing comes: the connection is given up as one that was lost.
  ASSERT_TRUE(Server::wait_for([&] {
    std::lock_guard lk(seen.mu);
    return seen.closes == 1;
  }));
  run.join();
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.code, 1006);
  ASSERT_EQ(seen.errors.size(), 1u);
  // A result of 0 from rfind at position 0 means the text starts with this prefix; what follows is
  // left open.
  EXPECT_EQ(seen.errors[0].rfind("no frame from the peer for ", 0), 0u) << seen.errors[0];
}
