/*
 * Listens on a loopback address and keeps one asynchronous accept armed, passing each new socket
 * to the callback. close() and open() stop and restart this on the same port, and a generation
 * number separates accepts armed before a close from later ones.
 */
#include "peers/stand_in/acceptor.h"

#include <stdexcept>

namespace peers::stand_in {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

asio::ip::address_v4 loopback_address(const std::string& address, const std::string& who) {
  auto addr = asio::ip::make_address_v4(address);
  if ((addr.to_uint() >> 24) != 127) throw std::invalid_argument(who + ": listens on 127.0.0.0/8 only");
  return addr;
}

ssl::context server_tls(const std::filesystem::path& cert_chain, const std::filesystem::path& key) {
  ssl::context ctx{ssl::context::tls_server};
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain_file(cert_chain.string());
  ctx.use_private_key_file(key.string(), ssl::context::pem);
  return ctx;
}

Acceptor::Acceptor(asio::io_context& io, Options options, OnAccept on_accept)
    : options_(std::move(options)),
      on_accept_(std::move(on_accept)),
      address_(loopback_address(options_.address, options_.who)),
      acceptor_(io),
      port_(options_.port) {
  listen();
  // For port 0 this stores the number the system chose, so that a later open() binds the same one.
  port_ = acceptor_.local_endpoint().port();
  accept();  // after the last use of acceptor_ off the loop's thread
}

void Acceptor::close() {
  ++generation_;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void Acceptor::open() {
  if (acceptor_.is_open()) return;
  listen();
  accept();
}

void Acceptor::listen() {
  tcp::endpoint ep(address_, static_cast<unsigned short>(port_));
  acceptor_.open(ep.protocol());
  try {
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(options_.backlog);
  } catch (...) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);  // so that a later open() tries again
    throw;
  }
}

void Acceptor::accept() {
  // A stale accept returns without arming another, which ends its chain; otherwise a close and
  // open would leave two chains running. A failed accept of the current generation does arm the
  // next.
  acceptor_.async_accept([this, generation = generation_](boost::system::error_code ec, tcp::socket socket) {
    if (generation != generation_) return;  // closed since: refused
    if (!ec) on_accept_(std::move(socket));
    accept();
  });
}

}  // namespace peers::stand_in
