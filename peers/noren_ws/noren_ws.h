#pragma once
// Stand-in for the broker's NorenWS market-data websocket: a TLS websocket server on 127.0.0.1.
//
// Per connection it waits for the connect frame {"susertoken", "t": "c", "actid", "uid",
// "source"}, checks the token (the hex SHA-256 of the hex SHA-256 of the session id) and the
// account ("<user>_API" in both "actid" and "uid"), answers {"t": "ck", "s": "OK", "uid": ...}
// (a refused login gets "s": "NOT_OK" and a close with 1008), takes subscribe frames
// {"k": "EX|tok#...", "t": "t", "m": ...} and streams ticks for every subscribed token from a
// deterministic price model: a full tick per token at subscription, then a tick every tick
// interval for tokens given a level (every fourth interval for the others), cycling through
// full ticks and partial ones ("lp" only; "bp1"/"sp1"/"bq1"/"sq1"; "lp" and "v"), as numeric
// text or as numbers.
//
// Faults for tests: close every connection with a given code (1006 drops the TCP connection
// without a close frame; no code sends a close frame without one), go silent (no ticks),
// become unresponsive (new connections are upgraded and then never read: no login answer, no
// pong) and refuse connections (the listening socket is closed until allowed again).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace peers::noren_ws {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// The connect frame's "susertoken" for a session id.
std::string login_token(std::string_view session_id);

// The model's price of a token at step n around its level (on the 0.05 grid, within 0.1 % of
// the level), and the default level of a token without one set.
double model_price(double level, const std::string& token, uint64_t n);
// The price of `ticks` steps of 0.05 (a whole number), as the nearest double.
double on_tick(double ticks);
double default_level(const std::string& token);

struct ServerOptions {
  std::string cert_file;
  std::string key_file;
  int port = 0;  // 0: a free port chosen by the system
  std::string session_id;
  std::string user;
  std::chrono::milliseconds tick_interval{250};
  std::string path = "/NorenWS/";
};

class Server {
 public:
  explicit Server(ServerOptions options);  // listening when it returns
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string url() const;  // wss://127.0.0.1:<port><path>

  void set_level(const std::string& token, double price);  // the model's level of a token
  void close_all(std::optional<int> code, std::string reason = {});
  void set_silent(bool silent);
  void set_unresponsive(bool unresponsive);
  void set_refusing(bool refusing);
  void send_all(std::string text);  // one raw text frame to every logged-in connection

  std::vector<std::string> frames() const;  // every text frame received, in order
  size_t connections() const;               // websocket upgrades accepted
  size_t logins() const;                    // connect frames accepted
  size_t open_sessions() const;
  std::set<std::string> subscribed() const;  // tokens subscribed on the open connections
  // Polls pred every 10 ms; false when it did not hold within the timeout.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace peers::noren_ws
