/*
 * Drives the HTTP client against a real TLS broker server that runs inside the test process and is
 * shared by the fixture's tests. A test typically starts from book(), changes a few fields, may
 * inject a fault into the server, calls perform, and then compares what the client reports with
 * the requests the server recorded. Faults and recorded requests are cleared before each fixture
 * test, but the client's pool of kept connections is process-wide, so the keep-alive test empties
 * it itself. Percent-encoding is checked separately, without the server.
 */
#include "core/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/http/percent.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace http = core::http;
namespace api = peers::broker_api;

namespace {

// The default stall of 15 seconds outlasts the request's default limit of 10 seconds; tests that
// shorten the limit pass a shorter stall as well.
api::FaultSpec fault(api::Fault f, int count = 1, std::chrono::milliseconds stall = std::chrono::seconds(15)) {
  api::FaultSpec s;
  s.fault = f;
  s.count = count;
  s.stall = stall;
  return s;
}

class HttpTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the fixture. The order matters: the certificates are
  // written below the temporary folder, and the server is built from them.
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    pki_ = new api::Pki(api::make_test_pki(dir_->path() / "good"));
    api::Server::Options o;
    o.pki = *pki_;
    server_ = new api::Server(o);
  }
  // Deletes in the reverse order of creation, so the server is gone before the certificates and
  // the folder it was built from.
  static void TearDownTestSuite() {
    delete server_;
    delete pki_;
    delete dir_;
  }
  // A fault whose count was not used up, or requests recorded by an earlier test, would otherwise
  // change the exact counts checked here.
  void SetUp() override {
    server_->clear_faults();
    server_->clear_requests();
  }
  // The baseline request, which succeeds when no fault is set. It trusts the test CA, since the
  // server's certificate comes from there, and an empty source leaves the local address to the
  // system.
  http::Request book(std::string source = {}) {
    http::Request r;
    r.url = server_->base_url() + "/api/reports/orderbook";
    r.headers = {{"Authorization", "Bearer tok-secret-1"}};
    r.source_ip = std::move(source);
    r.ca_file = pki_->ca_cert.string();
    return r;
  }
  static testing_support::TempDir* dir_;
  static api::Pki* pki_;
  static api::Server* server_;
};
testing_support::TempDir* HttpTest::dir_;
api::Pki* HttpTest::pki_;
api::Server* HttpTest::server_;

TEST_F(HttpTest, AnswersWithStatusBodyHeadersAndTheBoundAddress) {
  auto rs = http::perform(book("127.0.0.2"));
  EXPECT_EQ(rs.status, 200);
  EXPECT_NE(rs.body.find("\"statusCode\":0"), std::string::npos);
  EXPECT_EQ(rs.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(rs.local_ip, "127.0.0.2");
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source_ip, "127.0.0.2");
  EXPECT_EQ(seen[0].token, "tok-secret-1");
}

TEST_F(HttpTest, BodyGoesAsItIsWithoutAFormContentType) {
  auto rq = book();
  rq.method = "PUT";
  rq.url = server_->base_url() + "/api/orders/RL/NSE/1";
  rq.body = "{\"qty\": \"1\"}";
  auto rs = http::perform(rq);
  EXPECT_EQ(rs.status, 200);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "{\"qty\": \"1\"}");
  // libcurl by itself labels a posted body as a URL-encoded form; the empty type shows that this
  // default was removed.
  EXPECT_EQ(seen[0].content_type, "");
}

TEST_F(HttpTest, ConcurrentRequestsLeaveFromTheirOwnAddresses) {
  std::vector<std::thread> ts;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves; no lock is needed. The joins come before the first read.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { got[i] = http::perform(book(i % 2 ? "127.0.0.3" : "127.0.0.2")).local_ip; });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], i % 2 ? "127.0.0.3" : "127.0.0.2");
  int from2 = 0, from3 = 0;
  for (const auto& r : server_->requests()) (r.source_ip == "127.0.0.2" ? from2 : from3)++;
  EXPECT_EQ(from2, 4);
  EXPECT_EQ(from3, 4);
}

TEST_F(HttpTest, RefusedBeforeSendingAndNeverSecretInTheText) {
  struct Case {
    std::string source;
    http::ErrorKind kind;
  } cases[] = {
      {"192.0.2.77", http::ErrorKind::Bind},               // an address this machine does not hold
      {"127.0.0.2; rm", http::ErrorKind::InvalidRequest},  // not an address at all
      {"eth0", http::ErrorKind::InvalidRequest},           // an interface name is no address
  };
  for (const auto& c : cases) {
    try {
      http::perform(book(c.source));
      ADD_FAILURE() << c.source;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.source << ": " << e.what();
      EXPECT_TRUE(e.nothing_sent());
      EXPECT_EQ(std::string(e.what()).find("tok-secret-1"), std::string::npos);
    }
  }
  // Confirms from the server's side what nothing_sent() claimed for the three cases.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpTest, CertificatesAreAlwaysVerified) {
  // The system trust store does not know the test CA.
  auto rq = book();
  rq.ca_file.clear();
  try {
    http::perform(rq);
    ADD_FAILURE();
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Tls) << e.what();
  }
  // A certificate of the right CA for another host name.
  auto other = api::make_test_pki(dir_->path() / "wrong", {"DNS:wrong.example"});
  api::Server::Options o;
  o.pki = other;
  api::Server wrong(o);
  http::Request r2 = book();
  r2.url = wrong.base_url() + "/api/reports/orderbook";
  // Trusting the second server's own CA makes the chain valid, which leaves the host name as the
  // reason to refuse.
  r2.ca_file = other.ca_cert.string();
  try {
    http::perform(r2);
    ADD_FAILURE();
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::Tls) << e.what();
  }
  EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(HttpTest, TimeOutIsItsOwnKindAndRetriesAreCounted) {
  server_->inject(api::Endpoint::OrderBook, fault(api::Fault::Timeout, 2, std::chrono::seconds(5)));
  auto rq = book();
  rq.timeout = std::chrono::milliseconds(300);
  try {
    http::perform(rq);
    ADD_FAILURE();
  } catch (const http::Error& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  rq.retries = 1;  // the second stall is used up by the first attempt; the retry gets through
  EXPECT_EQ(http::perform(rq).status, 200);
  // One request from the first call and two from the second: a request that stalled is recorded
  // too.
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST_F(HttpTest, ATimeOutPerReadAndABodyCap) {
  server_->inject(api::Endpoint::OrderBook, fault(api::Fault::Timeout, 1, std::chrono::seconds(4)));
  auto rq = book();
  rq.timeout = std::chrono::seconds(1);
  rq.timeout_per_read = true;
  try {
    http::perform(rq);
    ADD_FAILURE();
  } catch (const http::Error& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  auto whole = http::perform(book());
  // The cap is inclusive: a body of exactly max_body bytes passes, and one byte less in the cap
  // makes the same body fail.
  rq.max_body = whole.body.size();
  EXPECT_EQ(http::perform(rq).body, whole.body);
  rq.max_body = whole.body.size() - 1;
  try {
    http::perform(rq);
    ADD_FAILURE();
  } catch (const http::Error& e) {
    EXPECT_NE(std::string(e.what()).find("longer than"), std::string::npos) << e.what();
  }
}

// An HTTP error status comes back as a Response, so callers must check it themselves; only an
// exchange without an answer throws.
TEST_F(HttpTest, ErrorAnswersAreAnswers) {
  server_->inject(api::Endpoint::OrderBook, fault(api::Fault::RateLimit));
  EXPECT_EQ(http::perform(book()).status, 429);
  server_->inject(api::Endpoint::OrderBook, fault(api::Fault::Drop));
  EXPECT_THROW(http::perform(book()), http::Error);
}

}  // namespace

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  EXPECT_EQ(http::percent_encode("Az09_.-~"), "Az09_.-~");
  EXPECT_EQ(http::percent_encode(":@/%+ ?&="), "%3A%40%2F%25%2B%20%3F%26%3D");
  // One accented letter is two UTF-8 bytes, each encoded alone: 0xC3 splits into 12 and 3, giving
  // %C3.
  EXPECT_EQ(http::percent_encode("\xc3\xa9"), "%C3%A9");
  // The length is given because a view made from the bare literal would end at the zero byte.
  EXPECT_EQ(http::percent_encode(std::string_view("a\0b", 3)), "a%00b");
}

TEST_F(HttpTest, KeptConnectionsAreReusedAndReopenedAfterAnError) {
  http::close_kept_connections();
  auto kept = [&](std::string source) {
    auto r = book(std::move(source));
    r.keep_alive = true;
    return r;
  };
  EXPECT_FALSE(http::perform(kept("127.0.0.2")).reused_connection);
  auto again = http::perform(kept("127.0.0.2"));
  EXPECT_TRUE(again.reused_connection);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.local_ip, "127.0.0.2");
  // Another source address is another connection; a request without keep_alive never reuses one.
  EXPECT_FALSE(http::perform(kept("127.0.0.3")).reused_connection);
  EXPECT_FALSE(http::perform(book("127.0.0.2")).reused_connection);
  EXPECT_TRUE(http::perform(kept("127.0.0.3")).reused_connection);

  // A connection closed without an answer fails the request, and the next one opens anew.
  server_->inject(api::Endpoint::OrderBook, fault(api::Fault::Drop));
  EXPECT_THROW(http::perform(kept("127.0.0.2")), http::Error);
  EXPECT_FALSE(http::perform(kept("127.0.0.2")).reused_connection);
  EXPECT_TRUE(http::perform(kept("127.0.0.2")).reused_connection);

  // An order that went out on a kept connection whose answer was lost is not sent again.
  struct Case {
    api::Fault fault;
    const char* method;
  } cases[] = {{api::Fault::LoseAnswer, "POST"}, {api::Fault::Drop, "POST"}, {api::Fault::Drop, "DELETE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    http::Request place = kept("127.0.0.2");
    place.method = c.method;
    place.url = server_->base_url() +
                (std::string(c.method) == "POST" ? "/api/orders/regular" : "/api/orders/regular/NSE/1000001");
    place.body = R"({"exchange": "NSE"})";
    // The preceding failure closed its connection, so this request may have to open one; the next
    // request proves that it was kept.
    http::perform(kept("127.0.0.2"));
    EXPECT_TRUE(http::perform(kept("127.0.0.2")).reused_connection);  // the order takes a kept connection
    // Drops the two warm-up requests from the record, so that the count below covers the order
    // alone.
    server_->clear_requests();
    api::FaultSpec lost = fault(c.fault);
    lost.stall = std::chrono::milliseconds(0);
    server_->inject(std::string(c.method) == "POST" ? api::Endpoint::Place : api::Endpoint::Cancel, lost);
    try {
      http::perform(place);
      ADD_FAILURE() << "a lost answer was taken for an answer";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::Transport);
      // The order may have reached the broker, so a caller must not take this error as proof that
      // nothing happened.
      EXPECT_FALSE(e.nothing_sent());
    }
    size_t sent = 0;
    for (const auto& q : server_->requests()) sent += q.method == c.method;
    // A count of 2 would mean the order was silently repeated on a new connection, which could
    // place it twice.
    EXPECT_EQ(sent, 1u);
  }
  http::close_kept_connections();
}
