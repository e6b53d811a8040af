// The shared frame of the stand-ins: what it listens on, what a connection held open does to the
// others, how stop() ends what is still open, refusing, the loop thread and the command loop.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <sstream>

#include "core/http/http.h"
#include "core/testing/testing.h"
#include "peers/stand_in/http_server.h"
#include "peers/stand_in/program.h"

namespace {

namespace http = boost::beast::http;
using peers::stand_in::Connection;
using peers::stand_in::HttpServer;
using namespace std::chrono_literals;

using Request = http::request<http::string_body>;

// Answers every request of a kept connection with the client's address, once `before` has
// returned for it; "/once" ends the connection.
void echo_source(Connection& c, const std::function<void(const Request&)>& before = {}) {
  boost::beast::flat_buffer buf;
  for (;;) {
    Request req;
    boost::system::error_code ec;
    http::read(c, buf, req, ec);
    if (ec) return;
    if (before) before(req);
    const peers::stand_in::Fields fields = {
        {http::field::content_type, "text/plain"}, {http::field::location, ""}, {http::field::server, "test-peer"}};
    const bool keep = req.keep_alive() && req.target() != "/once";
    if (!peers::stand_in::write_answer(c, req.version(), 200, fields, c.source_ip(), keep) || !keep) break;
  }
  c.close_tls();
}

HttpServer::Options plain(std::string address = "127.0.0.1") {
  HttpServer::Options o;
  o.who = "test_peer";
  o.at.address = std::move(address);
  o.tls = false;
  o.accept_thread = "test-accept";
  o.serve_thread = "test-serve";
  return o;
}

core::http::Response get(const std::string& url, const std::string& ca_file = {}) {
  core::http::Request r;
  r.url = url;
  r.ca_file = ca_file;
  r.timeout = 5s;
  return core::http::perform(r);
}

// A TCP connection that sends nothing: it holds a serving thread in its first read (or handshake).
struct SilentClient {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit SilentClient(int port) {
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)});
  }
};

TEST(HttpServer, ListensOnLoopbackOnly) {
  struct Case {
    const char* address;
    bool listens;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.3.2.1", true}, {"10.0.0.1", false}, {"0.0.0.0", false}, {"128.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (!c.listens) {
      try {
        HttpServer s(plain(c.address), [](Connection& conn) { echo_source(conn); });
        ADD_FAILURE() << "listened";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "test_peer: listens on 127.0.0.0/8 only");
      }
      continue;
    }
    HttpServer s(plain(c.address), [](Connection& conn) { echo_source(conn); });
    EXPECT_EQ(get(s.base_url() + "/").status, 200);
  }
}

TEST(HttpServer, ServesHttpsWithTheTestCertificateAndPlainHttp) {
  testing_support::TempDir dir;
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto o = plain();
    if (tls) o.at.pki = testing_support::make_test_pki(dir.path() / "pki");
    o.tls = tls;
    HttpServer s(o, [](Connection& conn) { echo_source(conn); });
    EXPECT_EQ(s.base_url().rfind(tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u) << s.base_url();
    auto r = get(s.base_url() + "/once", tls ? (dir.path() / "pki/ca.pem").string() : "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "127.0.0.1");
    // The answer's fields in order, the empty one left out, and the end of a connection not kept.
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Server", "Connection", "Content-Length"}));
    EXPECT_EQ(r.header("Connection"), "close");
  }
}

// A pool that only ever had its first threads would leave the request waiting behind the
// connections that hold them.
TEST(HttpServer, ConnectionsHeldOpenHoldNoOtherBack) {
  auto o = plain();
  o.workers = 1;
  HttpServer s(o, [](Connection& conn) { echo_source(conn); });
  SilentClient a(s.port()), b(s.port());
  auto r = get(s.base_url() + "/");
  EXPECT_EQ(r.status, 200);
}

// Everything still open when the server stops: a handler in a long pause, a kept connection
// waiting for its next request, and a client that never starts its TLS handshake.
TEST(HttpServer, StopEndsWhatIsStillOpen) {
  testing_support::TempDir dir;
  auto o = plain();
  o.at.pki = testing_support::make_test_pki(dir.path() / "pki");
  o.tls = true;
  std::promise<void> pausing;
  std::promise<bool> paused_in_full;
  std::atomic<HttpServer*> server = nullptr;
  HttpServer s(o, [&](Connection& conn) {
    echo_source(conn, [&](const Request& req) {
      if (req.target() != "/stall") return;
      pausing.set_value();
      paused_in_full.set_value(server.load()->pause(60s));
    });
  });
  server = &s;
  auto stalled = std::async(std::launch::async, [&] {
    try {
      get(s.base_url() + "/stall", (dir.path() / "pki/ca.pem").string());
    } catch (const core::http::Error&) {
    }
  });
  ASSERT_EQ(pausing.get_future().wait_for(5s), std::future_status::ready);
  SilentClient silent(s.port());
  // A kept connection, its first answer read.
  boost::asio::io_context io;
  boost::asio::ssl::context client_tls{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> kept(io, client_tls);
  kept.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(s.port())});
  kept.handshake(boost::asio::ssl::stream_base::client);
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.keep_alive(true);
  http::write(kept, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(kept, buf, res);
  EXPECT_EQ(res.body(), "127.0.0.1");

  auto stopped = std::async(std::launch::async, [&] { s.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop() hangs";
  auto in_full = paused_in_full.get_future();
  ASSERT_EQ(in_full.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(in_full.get());
  EXPECT_EQ(stalled.wait_for(5s), std::future_status::ready);
  boost::system::error_code ec;
  http::read(kept, buf, res, ec);
  EXPECT_TRUE(ec) << "the kept connection is still open";
  s.stop();  // again: nothing
}

TEST(HttpServer, RefusesAndListensAgainOnTheSamePort) {
  HttpServer s(plain(), [](Connection& conn) { echo_source(conn); });
  const int port = s.port();
  s.refuse(true);
  try {
    get(s.base_url() + "/");
    ADD_FAILURE() << "answered while refusing";
  } catch (const core::http::Error& e) {
    EXPECT_EQ(e.kind(), core::http::ErrorKind::Connect) << e.what();
  }
  s.refuse(false);
  s.refuse(false);  // listening already: nothing
  EXPECT_EQ(s.port(), port);
  EXPECT_EQ(get(s.base_url() + "/").status, 200);
}

TEST(IoThread, RunsOnItsThreadAndStopsOnce) {
  peers::stand_in::IoThread loop("test-loop");
  std::thread::id on;
  loop.run_here([&] { on = std::this_thread::get_id(); });
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_THROW(loop.run_here([] { throw std::runtime_error("from the loop"); }), std::runtime_error);
  // Handlers still queued when stop() is called run before it returns.
  int ran = 0;
  boost::asio::post(loop.context(), [&] { ++ran; });
  loop.stop([&] { ++ran; });
  loop.stop([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(CommandLoop, AnswersEachLineAndEndsAtQuitOrTheEnd) {
  struct Case {
    const char* input;
    const char* out;
    const char* err;
    bool quit;
  };
  const Case cases[] = {
      {"silent on\nlevel 26000 100\n", "ok\nok\n", "", false},
      {"\nbogus\nsilent off\n", "ok\nok\n", "unknown command\n", false},
      {"silent on\nquit\nsilent off\n", "ok\n", "", true},
      {"  quit now\n", "", "", true},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out, err;
    bool quit = peers::stand_in::command_loop(in, out, err,
                                              [](const std::string& line) { return line.rfind("bogus", 0) != 0; });
    EXPECT_EQ(quit, c.quit);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
