#pragma once
// A websocket client on Boost.Beast, shaped after the run-forever style the feeds use: create an
// application for a URL with four callbacks, run it (the call blocks the calling thread for the
// life of one connection and every callback runs on that thread, one at a time), send text
// frames, close it from any thread.
//
// wss:// is verified TLS: the peer's certificate must chain to the CA file of the options (or the
// system trust store when none is given) and name the host of the URL (DNS name or IP address).
// The client starts no thread of its own.
//
// The client sends pings only when the options ask for them; it answers the peer's pings itself.
// Text frames go to on_message, binary frames to on_binary as their raw bytes (dropped when no
// on_binary is given). Descriptions and error texts name the host and path, never the URL's query
// or a header value (either may carry a token).
//
// Close reporting follows RFC 6455: a close frame from the peer reports its code and reason
// (a frame without a code reports neither); a connection that ends without a close frame after it
// had opened (dropped, or given up after a missed pong or a silence past the idle limit) reports
// 1006; a connection that never opened reports neither.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core::ws {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  // TCP connect, TLS handshake and websocket upgrade together.
  std::chrono::milliseconds connect_timeout{10000};
  // A ping every ping_interval once open (0: none); the connection is given up when its pong has
  // not come within ping_timeout.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds ping_timeout{5000};
  std::string ping_payload;
  // Once open, the connection is given up (an error, then a close reported as 1006) when no frame
  // of any kind (data, ping, pong, close) has come from the peer for idle_timeout (0: never). A
  // peer that went away without closing the TCP connection is noticed this way without pings of
  // our own.
  std::chrono::milliseconds idle_timeout{0};
  // Longest wait for the peer's answer to our close frame.
  std::chrono::milliseconds close_timeout{5000};
  // PEM file of the trusted CA certificates; empty: the system trust store.
  std::string ca_file;
  // Extra header lines of the opening handshake, in order.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};
// Throws Error for anything but ws:// or wss:// URLs with a host.
ParsedUrl parse_url(const std::string& url);

class App {
 public:
  using OpenFn = std::function<void(App&)>;
  using MessageFn = std::function<void(App&, const std::string& text)>;
  using BinaryFn = std::function<void(App&, std::string bytes)>;
  using ErrorFn = std::function<void(App&, const std::string& error)>;
  using CloseFn = std::function<void(App&, std::optional<int> code, std::optional<std::string> reason)>;
  struct Callbacks {
    OpenFn on_open;
    MessageFn on_message;
    ErrorFn on_error;
    CloseFn on_close;
    BinaryFn on_binary;  // optional
  };

  App(std::string url, Callbacks callbacks, Options options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Connects and serves one connection; returns once it has ended (on_close has run when the
  // connect was attempted). A failure thrown by on_open or on_message goes to on_error and the
  // connection goes on. Throws Error for an invalid URL or a second run.
  void run_forever();

  // Queues one text frame. Any thread. Throws Error when the connection is not open (not yet,
  // closing or gone).
  void send(std::string text);

  // Starts the close handshake (or stops the connect in progress); run_forever then returns.
  // Any thread, any time; closing twice, before the run or after it does nothing more.
  void close(int code = 1000, std::string reason = {});

  bool is_open() const;
  const std::string& url() const { return url_; }
  // A short text for logs: the URL without its query, and the state.
  std::string describe() const;
  // The HTTP status with which the peer refused the opening handshake (401 ...), once a run
  // ended that way; nullopt otherwise.
  std::optional<int> refused_status() const;

  struct Impl;

 private:
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::ws
