#pragma once
// The accept-and-serve frame of the HTTP(S) stand-ins. It listens on a loopback address (its
// accepting runs on an IoThread) and hands each connection, its TLS handshake done (or plain
// HTTP), to the stand-in's handler on a serving thread; the handler reads and answers requests
// on the Connection with Beast's synchronous calls and ends the connection its own way (a TLS
// close, a cut, or neither when a fault says so). The pool starts `workers` serving threads and
// starts one more whenever a connection waits with none idle, so a kept connection never holds
// another back. A handler that throws ends its connection only.
//
// A stand-in's stalls and delays wait with pause() or hold(), which stop() cuts short. stop() (the
// destructor calls it) ends accepting, ends those waits, shuts down every connection being served,
// and joins every thread.
#include <utility>  // before Boost.Asio, whose awaitable.hpp needs std::exchange

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/stand_in/acceptor.h"
#include "peers/stand_in/io_thread.h"
#include "peers/stand_in/listening.h"

namespace peers::stand_in {

// One connection being served: a synchronous stream (Beast's SyncReadStream and
// SyncWriteStream) over TLS or plain TCP. Used by one serving thread.
class Connection {
 public:
  Connection(tcp::socket socket, boost::asio::ssl::context* tls);

  const std::string& source_ip() const { return source_ip_; }  // the client's address
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->read_some(buffers, ec) : plain_->read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return tls_ ? tls_->read_some(buffers) : plain_->read_some(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return tls_ ? tls_->write_some(buffers, ec) : plain_->write_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return tls_ ? tls_->write_some(buffers) : plain_->write_some(buffers);
  }

  // The TLS closing exchange (nothing on plain HTTP); errors are ignored.
  void close_tls();
  // Both directions of the TCP connection shut down, without a TLS close; errors are ignored.
  void cut();

 private:
  friend class HttpServer;
  bool handshake();  // true on plain HTTP

  std::optional<tcp::socket> plain_;
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> tls_;
  std::string source_ip_;
};

// The header fields of an answer, in order; one with an empty value is left out.
using Fields = std::vector<std::pair<boost::beast::http::field, std::string>>;

// Writes a whole answer to a request of HTTP `version` (10 or 11): the status, `fields`, its
// Content-Length and `body`, with "Connection: close" unless keep_alive. False when the write failed.
bool write_answer(Connection& c, unsigned version, int status, const Fields& fields, std::string body, bool keep_alive);

class HttpServer {
 public:
  struct Options {
    std::string who;  // the stand-in, named in the refusal of an address off loopback
    Listening at;     // address, port and server certificate
    bool tls = true;  // HTTPS with at.pki's server certificate; false: plain HTTP
    int backlog = 64;
    std::string accept_thread;  // thread names
    std::string serve_thread;
    int workers = 0;                          // serving threads at the start
    std::chrono::seconds receive_timeout{0};  // the sockets' receive time-out; 0: none
  };
  using Handler = std::function<void(Connection&)>;

  // Listening when it returns. Throws as Acceptor does, or when the certificate cannot be read.
  HttpServer(Options options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return acceptor_->port(); }
  const std::string& address() const { return options_.at.address; }
  std::string base_url() const;  // http(s)://<address>:<port>
  bool stopping() const { return stopping_; }

  // On a serving thread: waits `duration`, or less when stop() comes first; false when stop()
  // ended it.
  bool pause(std::chrono::milliseconds duration);
  // On a serving thread: waits until stop().
  void hold();

  // Refuses connections (the listening socket closed) until called with false, which listens
  // again on the same port.
  void refuse(bool refusing);

  // Ends the server as the header says. The first call does it; later ones return at once.
  void stop();

 private:
  void take(tcp::socket socket);  // on the accepting thread
  void add_worker();              // mu_ held
  void work();
  void serve(tcp::socket socket);

  Options options_;
  Handler handler_;
  std::optional<boost::asio::ssl::context> tls_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;  // guards everything below, and the waits on stopped_
  std::condition_variable waiting_;
  std::condition_variable stopped_;
  std::deque<tcp::socket> pending_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  std::set<int> serving_;  // sockets of the connections being served, shut down by stop()

  // Last: its handler uses everything above.
  IoThread loop_;
  std::optional<Acceptor> acceptor_;
};

}  // namespace peers::stand_in
