#pragma once
// Stand-in for the TradeX API on 127.0.0.1: an HTTPS login and a plain market-data websocket.
//
// Login: POST /TradeXApi/v1/Login with a JSON object of exactly user_id, app_key, secret_key and
// source, in that order, source "web" and the configured credentials, answers 200
// {"data": {"token": <new token>}, "status": "success"}; anything else 401. Each login issues a
// new token (holding "+", "/" and "=", as base64 text does); every issued token stays valid until
// expire_tokens(). Faults: 401, 201, a 200 body that is not JSON, a 200 without data.token, no
// answer at all (held until the server stops), refused connections.
//
// Websocket: the upgrade must ask for "/?apitoken=<valid token>" and carry the headers "UserID"
// (the user) and "Token" (the same token); otherwise it is refused with HTTP 401. Text frames
// are recorded in order; subscription frames {"a": "full", "x": <segment>, "v": [tokens]} add
// tokens, and every tick interval each subscribed token gets one 196-byte little-endian market
// packet from peers/noren_ws's price model (depth prices around the last price, LTT and LUT the
// India seconds of the day). On demand: text and raw binary frames (any length), pings, a close
// with a code and reason, a dropped TCP connection, silence, refused connections.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/testing/test_pki.h"

namespace peers::tradex_api {

// The fields of a market packet that the feed reads; the others are filled with a pattern.
struct Packet {
  int16_t tcode = 1;
  int16_t exchange = 1;
  int32_t token = 0;
  int32_t ltp = 0;  // hundredths
  int32_t ltq = 0;
  int32_t atp = 0;
  int32_t volume = 0;
  int64_t total_buy_qty = 0;
  int64_t total_sell_qty = 0;
  int32_t open = 0, high = 0, low = 0, close = 0;
  int32_t ltt = 0;  // seconds since midnight
  int32_t oi = 0, hoi = 0, loi = 0;
  int32_t lut = 0;
  int32_t buy_depth = 0, sell_depth = 0;
  int32_t filler = 0x01020304;  // every field the feed does not read
};
// The 196 bytes of a packet.
std::string encode(const Packet& p);
// The model's packet of a token at step n around its level.
Packet model_packet(int32_t token, double level, uint64_t n, int32_t seconds_of_day);

enum class LoginFault { None, Unauthorized, Created, NotJson, NoToken, NoAnswer };

struct ServerOptions {
  testing_support::Pki pki;  // the login's certificate
  std::string user;
  std::string app_key;
  std::string secret_key;
  int rest_port = 0;  // 0: a free port
  int ws_port = 0;
  std::chrono::milliseconds tick_interval{100};
};

class Server {
 public:
  explicit Server(ServerOptions options);  // both listening when it returns
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int rest_port() const;
  int ws_port() const;

  // Login.
  void set_login_fault(LoginFault fault, int count = -1);  // count -1: until cleared
  void set_login_refusing(bool refusing);
  size_t logins() const;                          // tokens issued
  std::vector<std::string> login_bodies() const;  // every login request body, in order
  std::string last_token() const;
  // Every token issued so far is refused at the next upgrades; open connections stay.
  void expire_tokens();

  // Websocket.
  size_t handshakes() const;          // upgrades accepted
  size_t refused_handshakes() const;  // upgrades refused
  size_t open_sessions() const;
  size_t pongs() const;
  std::vector<std::string> frames() const;  // every text frame received, in order
  std::set<int32_t> subscribed() const;     // tokens subscribed on open connections
  void set_level(int32_t token, double price);
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void ping_all();
  void close_all(int code, std::string reason);
  void drop_all();  // the TCP connections end without a close frame
  void set_silent(bool silent);
  void set_ws_refusing(bool refusing);

  // Polls pred every 10 ms; false when it did not hold within the timeout.
  static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// peers/noren_ws's contract masters, with a third future per index (next2) when asked.
void write_contract_masters(const std::filesystem::path& dir, bool third_future = true);

}  // namespace peers::tradex_api
