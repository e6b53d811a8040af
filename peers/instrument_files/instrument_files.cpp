#include "peers/instrument_files/instrument_files.h"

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
#include <utility>

namespace peers::instrument_files {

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
  std::condition_variable wake;
  std::map<std::string, Answer> answers;
  std::map<std::string, int> hits;
  std::vector<std::thread> conns;

  void answer_one(ssl::stream<tcp::socket>& stream) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    std::string path(req.target().substr(0, req.target().find('?')));
    int status = 404;
    std::string body = "not found";
    std::string location;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lk(mu);
      int n = ++hits[path];
      auto it = answers.find(path);
      if (it != answers.end() && req.method() == http::verb::get) {
        const Answer& a = it->second;
        delay = a.delay;
        if (n <= a.unavailable_first) {
          status = 503;
          body = "unavailable";
        } else if (!a.redirect_to.empty()) {
          status = 302;
          body.clear();
          location = a.redirect_to;
        } else {
          status = a.status;
          body = a.body;
        }
      }
    }
    if (delay.count() > 0) {
      std::unique_lock lk(mu);
      wake.wait_for(lk, delay, [&] { return stopping.load(); });
    }
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::content_type, "application/octet-stream");
    if (!location.empty()) res.set(http::field::location, location);
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  void serve(tcp::socket sock) {
    beast::error_code ec;
    ssl::stream<tcp::socket> stream(std::move(sock), ctx);
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    answer_one(stream);
    stream.shutdown(ec);
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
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
        pthread_setname_np(pthread_self(), "files-serve");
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
  if ((addr.to_uint() >> 24) != 127) throw std::invalid_argument("instrument_files: listens on 127.0.0.0/8 only");
  m.ctx.use_certificate_chain_file(m.opts.pki.server_cert.string());
  m.ctx.use_private_key_file(m.opts.pki.server_key.string(), ssl::context::pem);
  tcp::endpoint ep(addr, static_cast<unsigned short>(m.opts.port));
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(tcp::acceptor::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen(64);
  m.port = m.acceptor.local_endpoint().port();
  m.accept_thread = std::thread([this] {
    pthread_setname_np(pthread_self(), "files-accept");
    impl_->accept_loop();
  });
}

Server::~Server() {
  auto& m = *impl_;
  m.stopping = true;
  {
    std::lock_guard lk(m.mu);
    m.wake.notify_all();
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
std::string Server::base_url() const { return "https://" + impl_->opts.address + ":" + std::to_string(impl_->port); }

void Server::set(const std::string& path, Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[path] = std::move(answer);
  impl_->hits[path] = 0;
}

int Server::hits(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace peers::instrument_files
