/*
 * Runs the client over verified TLS against a server object that each fixture test creates afresh,
 * and checks what the callbacks report. The client trusts the test CA through options(), and
 * recorder() copies the events into a Seen. Because run_forever blocks, a run is ended by a
 * callback, a helper thread, the server or a failure of the connection itself. The mutex matters
 * only while a helper thread is running; the final checks read Seen without it, after run_forever
 * has returned and the helper is joined. URL parsing is tested without a server.
 */
#include "core/ws/ws.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/testing/testing.h"
#include "peers/noren_ws/noren_ws.h"
#include "core/testing/test_pki.h"

using namespace std::chrono_literals;
using peers::noren_ws::Server;

namespace {

// The order of the members matters: the certificates are made from the directory's path, and the
// server, declared last, is destroyed before both.
struct Fixture : ::testing::Test {
  testing_support::TempDir dir;
  testing_support::Pki pki = testing_support::make_test_pki(dir.path());
  std::unique_ptr<Server> server;
  void SetUp() override {
    peers::noren_ws::ServerOptions o;
    o.cert_file = pki.server_cert;
    o.key_file = pki.server_key;
    o.session_id = "S1";
    o.user = "U1";
    o.tick_interval = 50ms;
    server = std::make_unique<Server>(o);
  }
  // Returns a fresh value, so a test can alter its copy. The 3 s cover TCP connect, TLS and
  // upgrade together.
  core::ws::Options options() {
    core::ws::Options o;
    o.ca_file = pki.ca_cert;
    o.connect_timeout = 3s;
    return o;
  }
};

// What one run of an application saw.
struct Seen {
  std::mutex mu;
  bool opened = false;
  std::vector<std::string> messages, errors;
  int closes = 0;
  std::optional<int> code;
  std::optional<std::string> reason;
};

// Each event is recorded before the optional hook runs, so a message whose hook throws is still in
// the list. The hook runs outside the lock, so it may take time or call the app without holding up
// a thread that polls Seen. s must outlive the run.
core::ws::App::Callbacks recorder(Seen& s, std::function<void(core::ws::App&)> on_open = {},
                                  std::function<void(core::ws::App&, const std::string&)> on_msg = {}) {
  core::ws::App::Callbacks cb;
  cb.on_open = [&s, on_open](core::ws::App& a) {
    {
      std::lock_guard lk(s.mu);
      s.opened = true;
    }
    if (on_open) on_open(a);
  };
  cb.on_message = [&s, on_msg](core::ws::App& a, const std::string& m) {
    {
      std::lock_guard lk(s.mu);
      s.messages.push_back(m);
    }
    if (on_msg) on_msg(a, m);
  };
  cb.on_error = [&s](core::ws::App&, const std::string& e) {
    std::lock_guard lk(s.mu);
    s.errors.push_back(e);
  };
  cb.on_close = [&s](core::ws::App&, std::optional<int> c, std::optional<std::string> r) {
    std::lock_guard lk(s.mu);
    s.closes++;
    s.code = c;
    s.reason = r;
  };
  return cb;
}

// The token is made for session S1, the id SetUp gives the server; change both together.
const std::string kLogin = R"({"susertoken": ")" + peers::noren_ws::login_token("S1") +
                           R"(", "t": "c", "actid": "U1_API", "uid": "U1_API", "source": "API"})";

}  // namespace

TEST(WsUrl, ParsesAndRefuses) {
  auto p = core::ws::parse_url("wss://feed.example:8443/NorenWS/");
  EXPECT_TRUE(p.tls);
  EXPECT_EQ(p.host, "feed.example");
  EXPECT_EQ(p.port, "8443");
  EXPECT_EQ(p.target, "/NorenWS/");
  p = core::ws::parse_url("ws://127.0.0.1");
  EXPECT_EQ(p.port, "80");
  EXPECT_EQ(p.target, "/");
  // In order: a foreign scheme, an empty host, user information before the host, and a port that
  // is not a number.
  for (const char* bad : {"http://x/", "wss:///p", "wss://user:pw@host/", "wss://h:12a/"})
    EXPECT_THROW(core::ws::parse_url(bad), core::ws::Error) << bad;
}

// on_open sends the login, the reply lands in messages, the helper thread sees it and closes, and
// run_forever returns.
TEST_F(Fixture, OpensSendsReceivesAndClosesFromAnotherThread) {
  Seen s;
  core::ws::App app(server->url(), recorder(s, [](core::ws::App& a) { a.send(kLogin); }), options());
  std::thread closer([&] {
    ASSERT_TRUE(Server::wait_for([&] {
      std::lock_guard lk(s.mu);
      return !s.messages.empty();
    }));
    app.close();
  });
  app.run_forever();
  closer.join();
  EXPECT_TRUE(s.opened);
  ASSERT_FALSE(s.messages.empty());
  EXPECT_NE(s.messages[0].find(R"("s":"OK")"), std::string::npos);
  EXPECT_EQ(s.closes, 1);
  // 1000 is the default code of close().
  EXPECT_EQ(s.code, 1000);
  EXPECT_EQ(server->logins(), 1u);
  EXPECT_FALSE(app.is_open());
  // An app serves one connection: once it has ended, both sending and running again throw.
  EXPECT_THROW(app.send("x"), core::ws::Error);
  EXPECT_THROW(app.run_forever(), core::ws::Error);
}

TEST_F(Fixture, ReportsEachCloseCodeOfThePeer) {
  struct Case {
    std::optional<int> sent;
    std::optional<int> reported;
  };
  // The last case sends no code, and the client must then report none rather than invent one.
  for (Case c : {Case{1000, 1000}, Case{1001, 1001}, Case{1008, 1008}, Case{1011, 1011}, Case{4000, 4000},
                 Case{1006, 1006}, Case{std::nullopt, std::nullopt}}) {
    Seen s;
    core::ws::App app(server->url(),
                      recorder(
                          s, [](core::ws::App& a) { a.send(kLogin); }, [&](core::ws::App&, const std::string&) {}),
                      options());
    std::thread closer([&] {
      Server::wait_for([&] { return server->open_sessions() == 1 && server->logins() > 0; });
      server->close_all(c.sent, "bye");
    });
    app.run_forever();
    closer.join();
    EXPECT_TRUE(s.opened);
    EXPECT_EQ(s.closes, 1);
    // On failure, -1 in the output marks the case without a code.
    EXPECT_EQ(s.code, c.reported) << (c.sent ? *c.sent : -1);
    // RFC 6455 reserves 1006 and forbids it in a close frame, so no reason is expected with it,
    // nor with a missing code.
    if (c.sent && *c.sent != 1006) {
      EXPECT_EQ(s.reason, "bye");
    }
    // The next case waits for exactly one open session, so the old one must be gone first or it
    // could be taken for the new one.
    Server::wait_for([&] { return server->open_sessions() == 0; });
  }
}

TEST_F(Fixture, UntrustedCertificateNeverOpens) {
  testing_support::TempDir other;
  // A second CA made the same way: the server's certificate fails only because its issuer is not
  // the one the client was told to trust.
  auto foreign = testing_support::make_test_pki(other.path());
  auto o = options();
  o.ca_file = foreign.ca_cert;
  Seen s;
  core::ws::App app(server->url(), recorder(s), o);
  app.run_forever();
  EXPECT_FALSE(s.opened);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("TLS handshake"), std::string::npos);
  EXPECT_EQ(s.closes, 1);
  EXPECT_FALSE(s.code.has_value());
}

TEST_F(Fixture, HostNameInTheCertificateVerifies) {
  // The certificate names 127.0.0.1 and localhost: both verify.
  std::string url = server->url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  Seen ok;
  core::ws::App good(url, recorder(ok, [](core::ws::App& a) { a.close(); }), options());
  good.run_forever();
  EXPECT_TRUE(ok.opened);
}

TEST_F(Fixture, RefusedConnectionReportsErrorAndCloseWithoutCode) {
  server->set_refusing(true);
  Seen s;
  core::ws::App app(server->url(), recorder(s), options());
  app.run_forever();
  EXPECT_FALSE(s.opened);
  EXPECT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.closes, 1);
  EXPECT_FALSE(s.code.has_value());
  server->set_refusing(false);
  Seen again;
  // A new app is needed because the first has used up its single run.
  core::ws::App app2(server->url(), recorder(again, [](core::ws::App& a) { a.close(); }), options());
  app2.run_forever();
  EXPECT_TRUE(again.opened);
}

TEST_F(Fixture, MissedPongGivesTheConnectionUp) {
  server->set_unresponsive(true);
  auto o = options();
  // No helper closes this run: a ping goes out 100 ms after opening, and 200 ms later its missing
  // pong ends the connection.
  o.ping_interval = 100ms;
  o.ping_timeout = 200ms;
  o.ping_payload = "keepalive";
  Seen s;
  core::ws::App app(server->url(), recorder(s), o);
  app.run_forever();
  EXPECT_TRUE(s.opened);
  EXPECT_EQ(s.code, 1006);
  ASSERT_FALSE(s.errors.empty());
  EXPECT_EQ(s.errors[0], "ping/pong timed out");
}

TEST_F(Fixture, PingsAnsweredKeepTheConnection) {
  auto o = options();
  o.ping_interval = 50ms;
  o.ping_timeout = 500ms;
  o.ping_payload = "keepalive";
  Seen s;
  core::ws::App app(server->url(), recorder(s), o);
  std::thread closer([&] {
    // The wait has to exceed one interval plus one timeout, 50 + 500 = 550 ms, for an unanswered
    // first ping to show as an error.
    std::this_thread::sleep_for(600ms);
    app.close();
  });
  app.run_forever();
  closer.join();
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.code, 1000);
}

TEST_F(Fixture, FailureInACallbackGoesToOnErrorAndTheConnectionGoesOn) {
  Seen s;
  // A plain int is enough, as the callbacks run on the thread that called run_forever, which is
  // this one.
  int n = 0;
  core::ws::App app(server->url(),
                    recorder(
                        s,
                        [](core::ws::App& a) {
                          a.send(kLogin);
                          a.send(R"({"k": "NFO|35001#", "t": "t", "m": "compact_marketdata"})");
                        },
                        [&](core::ws::App& a, const std::string&) {
                          // The first message throws and the third closes, so reaching 3 proves
                          // that the connection outlived the failure.
                          if (++n == 1) throw std::runtime_error("boom");
                          if (n == 3) a.close();
                        }),
                    options());
  app.run_forever();
  ASSERT_FALSE(s.errors.empty());
  EXPECT_EQ(s.errors[0], "boom");
  EXPECT_GE(n, 3);
}

TEST_F(Fixture, CloseBeforeRunDoesNotConnect) {
  Seen s;
  core::ws::App app(server->url(), recorder(s), options());
  app.close();
  app.run_forever();
  EXPECT_FALSE(s.opened);
  // Zero connections shows that the early close was remembered and the run ended before reaching
  // the server.
  EXPECT_EQ(server->connections(), 0u);
}
