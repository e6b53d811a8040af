/*
 * Accepts connections on one loop thread and serves them with blocking calls on a pool of worker
 * threads. take() queues a socket and wakes a worker, work() picks it up, and serve() does the
 * handshake and calls the handler. stop() raises a flag, ends accepting, wakes or cuts off what
 * the workers wait for, and joins them. The queue, the idle count, the worker list and the set of
 * served sockets are shared under mu_.
 */
#include "peers/stand_in/http_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace peers::stand_in {

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

// Exactly one of tls_ and plain_ is set, and the other methods choose by tls_.
Connection::Connection(tcp::socket socket, ssl::context* tls) {
  if (tls) tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), *tls);
  else plain_.emplace(std::move(socket));
}

bool Connection::handshake() {
  if (!tls_) return true;
  boost::system::error_code ec;
  tls_->handshake(ssl::stream_base::server, ec);
  return !ec;
}

void Connection::close_tls() {
  boost::system::error_code ignored;
  if (tls_) tls_->shutdown(ignored);
}

void Connection::cut() {
  boost::system::error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
}

bool write_answer(Connection& c, unsigned version, int status, const Fields& fields, std::string body,
                  bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  for (const auto& [field, value] : fields)
    if (!value.empty()) res.set(field, value);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  // Needs the body in place, since it derives Content-Length from it.
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(c, res, ec);
  return !ec;
}

HttpServer::HttpServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)), loop_(options_.accept_thread) {
  if (options_.tls) tls_.emplace(server_tls(options_.at.pki.server_cert, options_.at.pki.server_key));
  try {
    acceptor_.emplace(loop_.context(),
                      Acceptor::Options{options_.who, options_.at.address, options_.at.port, options_.backlog},
                      [this](tcp::socket s) { take(std::move(s)); });
    // The acceptor is already live, so take() may be adding workers on the loop's thread at this
    // moment.
    std::lock_guard lk(mu_);
    for (int i = 0; i < options_.workers; ++i) add_worker();
  } catch (...) {
    // A constructor that throws runs no destructor, and destroying a joinable std::thread would
    // end the process.
    stop();  // the threads started so far, and the accept that refers to this
    throw;
  }
}

HttpServer::~HttpServer() { stop(); }

std::string HttpServer::base_url() const {
  return std::string(tls_ ? "https://" : "http://") + address() + ":" + std::to_string(port());
}

void HttpServer::refuse(bool refusing) {
  loop_.run_here([&] { refusing ? acceptor_->close() : acceptor_->open(); });
}

bool HttpServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lk(mu_);
  return !stopped_.wait_for(lk, duration, [&] { return stopping_.load(); });
}

void HttpServer::hold() {
  std::unique_lock lk(mu_);
  stopped_.wait(lk, [&] { return stopping_.load(); });
}

// The first call must not come from a serving thread, which would then join itself.
void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    // The flag is atomic, but the lock is still needed: a waiter that has tested the flag and not
    // yet gone to sleep holds mu_, so the wake-up cannot fall in between and be lost.
    std::lock_guard lk(mu_);
    stopped_.notify_all();
  }
  // Accepting ends first: after it no serving thread is added.
  loop_.stop([this] {
    if (acceptor_) acceptor_->close();
  });
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    waiting_.notify_all();
    pending_.clear();
    // Kept connections wait for their next request: end them.
    for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because they need mu_ to leave work()
    // and serve().
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void HttpServer::take(tcp::socket socket) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  pending_.push_back(std::move(socket));
  // A woken worker counts as idle until it has the lock again, so the test compares numbers. With
  // one idle worker and two sockets queued before it runs, 1 < 2 starts a second thread.
  if (idle_ < pending_.size()) add_worker();
  waiting_.notify_one();
}

void HttpServer::add_worker() {
  workers_.emplace_back([this] {
    pthread_setname_np(pthread_self(), options_.serve_thread.c_str());
    work();
  });
}

void HttpServer::work() {
  for (;;) {
    std::optional<tcp::socket> socket;
    {
      std::unique_lock lk(mu_);
      ++idle_;
      waiting_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
      --idle_;
      if (stopping_) return;
      socket.emplace(std::move(pending_.front()));
      pending_.pop_front();
    }
    try {
      serve(std::move(*socket));
    } catch (const std::exception&) {
      // One broken connection never stops the server.
    }
  }
}

void HttpServer::serve(tcp::socket socket) {
  Connection c(std::move(socket), tls_ ? &*tls_ : nullptr);
  boost::system::error_code ec;
  // This fails when the client has already gone, and the connection is then dropped.
  c.source_ip_ = c.socket().remote_endpoint(ec).address().to_string();
  if (ec) return;
  c.socket().set_option(tcp::no_delay(true), ec);
  if (options_.receive_timeout.count() > 0) {
    timeval tv{static_cast<time_t>(options_.receive_timeout.count()), 0};
    setsockopt(c.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const int fd = c.socket().native_handle();
  {
    // Test and insert share one lock: either stop() finds the socket in the set and shuts it down,
    // or this sees the flag and returns. It precedes the handshake so that a client stalling there
    // can be cut off too.
    std::lock_guard lk(mu_);
    if (stopping_) return;
    serving_.insert(fd);
  }
  // Destroyed before the connection: the number leaves the set before the socket closes, so
  // stop() never shuts down a socket that took the number since.
  struct Forget {
    HttpServer& server;
    int fd;
    ~Forget() {
      std::lock_guard lk(server.mu_);
      server.serving_.erase(fd);
    }
  } forget{*this, fd};
  if (!c.handshake()) return;
  handler_(c);
}

}  // namespace peers::stand_in
