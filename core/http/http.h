#pragma once
// HTTP(S) client over libcurl. A request gets its own connection unless it asks to keep it
// (Request::keep_alive), may leave from a chosen local IPv4 address, and
// always verifies the server's certificate chain and host name (against the system trust store,
// or the CA file of the request). Header values never appear in an error text or a log: they can
// carry session tokens.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind {
  InvalidRequest,  // refused before anything was sent (a source address that is no IPv4 text)
  Bind,            // the source address could not be bound: nothing was sent
  Resolve,         // the host name did not resolve
  Connect,         // no connection (refused, unreachable)
  Timeout,         // the time limit passed (connecting or waiting for the answer)
  Tls,             // the handshake or the certificate check failed
  Transport,       // the connection broke or the answer was not HTTP
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const { return kind_; }
  bool timed_out() const { return kind_ == ErrorKind::Timeout; }
  // True when the request surely never left the machine.
  bool nothing_sent() const {
    return kind_ == ErrorKind::InvalidRequest || kind_ == ErrorKind::Bind || kind_ == ErrorKind::Resolve;
  }

 private:
  ErrorKind kind_;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ...
  std::string url;
  Headers headers;                  // sent in order; "Name:" with an empty value removes a default
  std::optional<std::string> body;  // sent as is; no Content-Type is added for it
  // Dotted IPv4 address every connection leaves from; empty: the system chooses.
  std::string source_ip;
  // Limit for connecting and for the whole exchange; zero: no limit.
  std::chrono::milliseconds timeout{10000};
  // With this set, `timeout` limits connecting and each wait for more of the answer (a long
  // download that keeps flowing is never cut off), not the whole exchange.
  bool timeout_per_read = false;
  // PEM file of the certificate authorities to trust; empty: the system trust store.
  std::string ca_file;
  // Further attempts after a connect failure or a time-out (never after an answer arrived).
  int retries = 0;
  // Follow redirects (at most 5, to http or https only).
  bool follow_redirects = false;
  // Most body bytes taken; a longer answer fails with ErrorKind::Transport. Zero: no limit.
  size_t max_body = 0;
  // Keep the connection open after the answer, for the next keep_alive request to the same
  // scheme, host and port from the same source address with the same CA file (a process-wide
  // pool; each connection serves one request at a time, any thread). Verification, binding and
  // the time limit are as for a new connection. A connection that failed is closed, so the next
  // request opens a new one. A request that went out on a kept connection which then broke
  // without an answer is never sent again on a new one (libcurl would): it fails as a lost
  // answer does on a new connection. Ignored with follow_redirects.
  bool keep_alive = false;
};

struct Response {
  long status = 0;
  std::string body;
  Headers headers;                 // as received, names as the server wrote them
  std::string local_ip;            // the local address the connection used
  bool reused_connection = false;  // the answer came on a kept connection

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and returns the answer, whatever its HTTP status. Throws Error.
Response perform(const Request& request);

// Closes every kept connection (tests; a process may also call it when its peers moved).
void close_kept_connections();

// True for a dotted IPv4 address text ("127.0.0.2").
bool is_ipv4(std::string_view text);

}  // namespace core::http
