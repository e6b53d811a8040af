#pragma once
// The listening end every stand-in shares: the check that an address lies in 127.0.0.0/8 (the
// stand-ins never listen anywhere else), the TLS server context of a test certificate, and an
// acceptor that hands each connection to a callback on its io_context's thread and can refuse
// connections for a while (a fault the feeds' tests inject).
//
// An Acceptor is built on any thread; after that it is used on its io_context's thread only
// (IoThread::run_here), where its callback runs too. Its accept in progress refers to it: destroy
// it once its loop has stopped.
#include <utility>  // before Boost.Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <functional>
#include <string>

namespace peers::stand_in {

using tcp = boost::asio::ip::tcp;

// The IPv4 address `address` names. Throws std::invalid_argument "<who>: listens on 127.0.0.0/8
// only" for one outside 127.0.0.0/8, boost::system::system_error for a text that is no address.
boost::asio::ip::address_v4 loopback_address(const std::string& address, const std::string& who);

// A TLS server context (TLS 1.2 and later) with the certificate chain and key of these PEM
// files; throws boost::system::system_error when one cannot be read.
boost::asio::ssl::context server_tls(const std::filesystem::path& cert_chain, const std::filesystem::path& key);

class Acceptor {
 public:
  using OnAccept = std::function<void(tcp::socket)>;
  struct Options {
    std::string who;  // the stand-in, named in the refusal of an address off loopback
    std::string address = "127.0.0.1";
    int port = 0;  // 0: any free port
    int backlog = boost::asio::socket_base::max_listen_connections;
  };

  // Listening when it returns. Throws as loopback_address does, or boost::system::system_error
  // when the port cannot be bound.
  Acceptor(boost::asio::io_context& io, Options options, OnAccept on_accept);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return options_.address; }

  // Refuses connections until open(): the listening socket is closed, so the ones waiting in its
  // backlog are reset and new ones find nothing there. A connection accepted but not yet handed
  // over is dropped.
  void close();
  // Listens again on the same port; nothing when listening. Throws as the constructor does.
  void open();
  bool is_open() const { return acceptor_.is_open(); }

 private:
  void listen();
  void accept();

  Options options_;
  OnAccept on_accept_;
  boost::asio::ip::address_v4 address_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  unsigned generation_ = 0;  // one more at every close: an accept armed before it is stale
};

}  // namespace peers::stand_in
