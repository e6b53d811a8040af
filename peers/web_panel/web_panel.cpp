#include "peers/web_panel/web_panel.h"

#include <pthread.h>

#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace peers::web_panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct Server::Impl {
  Options opts;
  asio::io_context io;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable stall_cv;
  int status = 200;
  std::string body = R"({"status": "success"})";
  Mode mode = Mode::Answer;
  std::chrono::milliseconds stall{40000};
  std::vector<RecordedRequest> log;
  std::vector<std::thread> conns;

  template <class Stream>
  void answer_one(Stream& stream) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    RecordedRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    Mode m;
    std::chrono::milliseconds wait;
    int st;
    std::string b;
    {
      std::lock_guard lk(mu);
      log.push_back(std::move(r));
      m = mode;
      wait = stall;
      st = status;
      b = body;
    }
    if (m != Mode::Answer) {
      if (m == Mode::Stall) {
        std::unique_lock lk(mu);
        stall_cv.wait_for(lk, wait, [&] { return stopping.load(); });
      }
      return;
    }
    bool known = req.method() == http::verb::get && req.target() == "/backend/Copytokendata";
    http::response<http::string_body> res{static_cast<http::status>(known ? st : 404), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = known ? b : R"({"error": "not found"})";
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void serve(tcp::socket sock) {
    beast::error_code ec;
    if (opts.tls) {
      ssl::stream<tcp::socket> stream(std::move(sock), ctx);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      answer_one(stream);
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    } else {
      answer_one(sock);
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  void accept_loop() {
    while (!stopping) {
      tcp::socket s(io);
      beast::error_code ec;
      acceptor.accept(s, ec);
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lk(mu);
      conns.emplace_back([this, s = std::move(s)]() mutable {
        pthread_setname_np(pthread_self(), "panel-serve");
        try {
          serve(std::move(s));
        } catch (const std::exception&) {
          // One broken connection never stops the server.
        }
      });
    }
  }
};

Server::Server(Options opts) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  m.opts = std::move(opts);
  auto addr = asio::ip::make_address_v4(m.opts.address);
  if ((addr.to_uint() >> 24) != 127) throw std::invalid_argument("web_panel: listens on 127.0.0.0/8 only");
  if (m.opts.tls) {
    m.ctx.use_certificate_chain_file(m.opts.pki.server_cert.string());
    m.ctx.use_private_key_file(m.opts.pki.server_key.string(), ssl::context::pem);
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(m.opts.port));
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen(64);
  m.port = m.acceptor.local_endpoint().port();
  m.accept_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "panel-accept");
    impl_->accept_loop();
  });
}

Server::~Server() {
  auto& m = *impl_;
  m.stopping = true;
  {
    std::lock_guard lk(m.mu);
    m.stall_cv.notify_all();
  }
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4(m.opts.address), static_cast<unsigned short>(m.port)), ec);
  } catch (...) {
  }
  if (m.accept_thread.joinable()) m.accept_thread.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(m.mu);
    conns.swap(m.conns);
  }
  for (auto& t : conns)
    if (t.joinable()) t.join();
}

int Server::port() const { return impl_->port; }
std::string Server::base_url() const {
  return std::string(impl_->opts.tls ? "https://" : "http://") + impl_->opts.address + ":" +
         std::to_string(impl_->port);
}

void Server::set_answer(int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}
void Server::set_mode(Mode mode, std::chrono::milliseconds stall) {
  std::lock_guard lk(impl_->mu);
  impl_->mode = mode;
  impl_->stall = stall;
}
std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

}  // namespace peers::web_panel
