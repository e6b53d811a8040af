/*
 * Serves a login on its own serving threads and a websocket price feed on one loop thread, both
 * working on a single Impl. A login that passes answer_login() leaves a token in `valid`, and a
 * websocket upgrade is accepted only while its token is there. The accepted WsSession then reads
 * subscriptions, while its timer sends one 196-byte packet per subscribed token. State shared
 * between threads sits under Impl::mu. Sockets and output queues belong to the loop, which is why
 * sending, pinging, closing and dropping are posted to it.
 */
#include "peers/tradex_api/tradex_api.h"

#include <utility>  // before Boost.Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "peers/noren_ws/contracts.h"
#include "peers/noren_ws/noren_ws.h"
#include "peers/stand_in/acceptor.h"
#include "peers/stand_in/http_server.h"
#include "peers/stand_in/io_thread.h"
#include "peers/stand_in/program.h"

namespace peers::tradex_api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using ojson = nlohmann::ordered_json;

namespace {

// Writes v least significant byte first whatever the host's byte order, since the shifts work on
// the value: 75 as an int32_t becomes 4B 00 00 00. The caller must have sized `out` already.
template <class T>
void put_le(std::string& out, size_t offset, T v) {
  using U = std::make_unsigned_t<T>;
  U u;
  std::memcpy(&u, &v, sizeof u);
  for (size_t i = 0; i < sizeof(T); i++) out[offset + i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

}  // namespace

std::string encode(const Packet& p) {
  std::string out(196, '\0');
  // The filler goes in first, over bytes 76 to 195, so the depth fields written later at 80 and
  // 140 replace it there. put_le() takes each width from the member's type, so widening a member
  // can make it reach into the next field.
  for (size_t off = 76; off < 196; off += 4) put_le<int32_t>(out, off, p.filler);
  put_le(out, 0, p.tcode);
  put_le(out, 2, p.exchange);
  put_le(out, 4, p.token);
  put_le(out, 8, p.ltp);
  put_le(out, 12, p.ltq);
  put_le(out, 16, p.atp);
  put_le(out, 20, p.volume);
  put_le(out, 24, p.total_buy_qty);
  put_le(out, 32, p.total_sell_qty);
  put_le(out, 40, p.open);
  put_le(out, 44, p.high);
  put_le(out, 48, p.low);
  put_le(out, 52, p.close);
  put_le(out, 56, p.ltt);
  put_le(out, 60, p.oi);
  put_le(out, 64, p.hoi);
  put_le(out, 68, p.loi);
  put_le(out, 72, p.lut);
  put_le(out, 80, p.buy_depth);
  put_le(out, 140, p.sell_depth);
  return out;
}

Packet model_packet(int32_t token, double level, uint64_t n, int32_t seconds_of_day) {
  double price = peers::noren_ws::model_price(level, std::to_string(token), n);
  // Prices travel as whole hundredths. Rounding matters: 19.99 * 100 falls just below 1999 in
  // binary, and truncating would give 1998.
  auto h = [](double v) { return static_cast<int32_t>(std::llround(v * 100)); };
  Packet p;
  p.token = token;
  p.ltp = h(price);
  p.ltq = 75;
  p.atp = h(level);
  // Grows with the step: n = 3 gives 1030. The day's prices depend on the level alone, so a level
  // of 100 gives open 10000, high 10010 and low 9990.
  p.volume = static_cast<int32_t>(1000 + 10 * n);
  p.total_buy_qty = 150000;
  p.total_sell_qty = 120000;
  p.open = h(level);
  p.high = h(level * 1.001);
  p.low = h(level * 0.999);
  p.close = h(level);
  p.ltt = seconds_of_day;
  p.lut = seconds_of_day;
  p.buy_depth = p.ltp - 5;
  p.sell_depth = p.ltp + 5;
  return p;
}

namespace {
class WsSession;
int32_t india_seconds_of_day() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Shifts UTC by 5 h 30 min before taking the day's remainder: 20:00 UTC is 72000, plus 19800 is
  // 91800, which leaves 5400, or 01:30. The second remainder keeps the result from going negative
  // for a clock set before 1970.
  return static_cast<int32_t>(((s + 19800) % 86400 + 86400) % 86400);
}
}  // namespace

// Sessions hold a plain reference to this, so it must outlive their handlers; ~Server() stops the
// loop before letting go of it.
struct Server::Impl {
  explicit Impl(ServerOptions o);

  ServerOptions opt;
  // The websocket's; before its acceptor and sessions: their sockets and timers live on it.
  stand_in::IoThread loop{"tradex-api-srv"};
  std::optional<stand_in::Acceptor> ws_acceptor;

  mutable std::mutex mu;  // guards everything below but rest
  LoginFault fault = LoginFault::None;
  // Logins still to be given the fault: a positive count runs down, zero means none, a negative
  // one does not run out.
  int fault_count = 0;
  std::vector<std::string> login_bodies;
  std::vector<std::string> tokens;  // issued
  // Tokens a handshake may use. expire_tokens() empties this but not `tokens`, so the login count
  // and the numbering carry on.
  std::set<std::string> valid;
  size_t handshakes = 0, refused = 0, pongs = 0;
  std::vector<std::string> frames;
  std::map<int32_t, double> levels;
  bool silent = false;
  // Weak, so a session lives only as long as its own handlers hold it. Dead entries stay listed,
  // so readers must lock or test each one.
  std::vector<std::weak_ptr<WsSession>> sessions;
  // The address serves as a key and is not dereferenced. gone() removes the entry, so a later
  // session at the same address starts without subscriptions.
  std::map<const WsSession*, std::set<int32_t>> subs;
  // Shared by the sessions and advanced by each one's tick, even a silent one: two sessions move
  // the model two steps per interval.
  uint64_t step = 0;

  // The HTTPS login. Last: its serving threads use everything above.
  stand_in::HttpServer rest;

  void serve_login(stand_in::Connection& c);
  std::pair<int, std::string> answer_login(const http::request<http::string_body>& req);
  // Call with mu held. A token without a set level gets the default, which is not stored.
  double level_of(int32_t tok) {
    auto it = levels.find(tok);
    return it == levels.end() ? peers::noren_ws::default_level(std::to_string(tok)) : it->second;
  }
};

namespace {

// One websocket client, from its upgrade request to its end. It runs on the loop thread, so out_
// and closed_ need no lock. Each pending operation holds a shared pointer to the session, which is
// destroyed once none is left. After start() and on_request(), two chains run side by side, read()
// and tick_later(), each starting itself again.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Server::Impl& srv, tcp::socket sock) : srv_(srv), ws_(std::move(sock)), timer_(srv.loop.context()) {}

  void start() {
    auto self = shared_from_this();
    // This limit covers reading the request and, for a refused client, writing the refusal;
    // on_request() lifts it for the others.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    // The request is read here rather than by the websocket accept, so that on_request() can check
    // its target and headers first.
    http::async_read(beast::get_lowest_layer(ws_), buf_, req_, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_request();
    });
  }

  void send(std::string data, bool text) {
    if (closed_) return;
    out_.push_back({std::move(data), text, false});
    // Starts a write only when nothing is under way; otherwise the running write's completion gets
    // to this entry. Beast allows one unfinished async_write per stream.
    if (out_.size() == 1) write();
  }
  void ping() {
    if (closed_) return;
    // Pings share the queue with the data, so they leave in the order they were asked for.
    out_.push_back({{}, false, true});
    if (out_.size() == 1) write();
  }
  void close_with(int code, const std::string& reason) {
    if (closed_) return;
    // Set before the close goes out, so that nothing more is queued and the tick chain ends.
    closed_ = true;
    timer_.cancel();
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self](beast::error_code) {});
  }
  // Cuts the TCP connection without a close frame. The pending operations then finish with errors
  // and let go of the session.
  void drop() {
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Out {
    std::string data;
    bool text;
    bool ping;
  };

  void on_request() {
    std::string target(req_.target());
    std::string token;
    const std::string prefix = "/?apitoken=";
    // Taken literally, without percent-decoding: "/?apitoken=tx1Ab+c/d==" matches the issued
    // token, an escaped form does not. Another target leaves the token empty, which is refused
    // below.
    if (target.rfind(prefix, 0) == 0) token = target.substr(prefix.size());
    bool ok;
    {
      std::lock_guard lk(srv_.mu);
      // The token must arrive twice, in the target and in the Token header. It is checked only
      // here, so expiring tokens stops new handshakes and leaves open sessions running.
      ok = websocket::is_upgrade(req_) && !token.empty() && srv_.valid.count(token) &&
           req_["UserID"] == srv_.opt.user && req_["Token"] == token;
      if (ok) {
        srv_.handshakes++;
      } else {
        srv_.refused++;
      }
    }
    auto self = shared_from_this();
    if (!ok) {
      // Shared with the completion handler, because async_write only refers to the message and
      // needs it alive until it is written.
      auto res = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, req_.version());
      res->set(http::field::content_type, "application/json");
      res->body() = R"({"message": "invalid or expired token"})";
      res->prepare_payload();
      res->keep_alive(false);
      http::async_write(beast::get_lowest_layer(ws_), *res, [self, res](beast::error_code, std::size_t) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      return;
    }
    // The websocket layer's own timeouts replace the TCP stream's, as Beast requires. Opening and
    // closing handshakes get 5 s; an idle client is never timed out and gets no automatic pings.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), websocket::stream_base::none(), false});
    // Called only inside this session's own reads: a captured shared pointer would keep it alive forever.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lk(srv_.mu);
        srv_.pongs++;
      }
    });
    ws_.async_accept(req_, [self](beast::error_code ec) {
      if (ec) return;
      {
        // Listed only after the handshake, so each_session() does not write to a stream that is
        // not open yet.
        std::lock_guard lk(self->srv_.mu);
        self->srv_.sessions.push_back(self);
      }
      self->read();
      self->tick_later();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(rbuf_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->gone();
      bool text = self->ws_.got_text();
      std::string data = beast::buffers_to_string(self->rbuf_.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // old one.
      self->rbuf_.consume(self->rbuf_.size());
      if (text) self->handle(data);
      self->read();
    });
  }

  void gone() {
    closed_ = true;
    timer_.cancel();
    std::lock_guard lk(srv_.mu);
    srv_.subs.erase(this);
  }

  void handle(const std::string& text) {
    std::lock_guard lk(srv_.mu);
    // Recorded before any check, so frames() also shows text that is malformed or asks for
    // nothing.
    srv_.frames.push_back(text);
    ojson msg = ojson::parse(text, nullptr, false);
    if (!msg.is_object() || msg.value("a", "") != "full" || !msg.contains("v") || !msg["v"].is_array()) return;
    // Subscriptions add up: "v" of [5, 7] and later [7, 9] leaves 5, 7 and 9. Entries that are not
    // integers are skipped.
    auto& mine = srv_.subs[this];
    for (const auto& v : msg["v"])
      if (v.is_number_integer()) mine.insert(v.get<int32_t>());
  }

  // Sends the head of out_, which stays there until the write completes: async_write reads its
  // data in place, and a non-empty queue tells send() that a write is running. Appending to a
  // deque does not move the head.
  void write() {
    auto self = shared_from_this();
    Out& o = out_.front();
    auto next = [self](beast::error_code ec, std::size_t = 0) {
      if (ec) {
        self->out_.clear();
        return;
      }
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    };
    if (o.ping) {
      ws_.async_ping({}, [next](beast::error_code ec) { next(ec); });
      return;
    }
    ws_.text(o.text);
    ws_.async_write(net::buffer(o.data), next);
  }

  void tick_later() {
    auto self = shared_from_this();
    timer_.expires_after(srv_.opt.tick_interval);
    timer_.async_wait([self](beast::error_code ec) {
      // A timer that had already expired when it was cancelled still reports no error, hence the
      // look at closed_.
      if (ec || self->closed_) return;
      std::vector<std::string> out;
      {
        std::lock_guard lk(self->srv_.mu);
        uint64_t n = ++self->srv_.step;
        if (!self->srv_.silent) {
          int32_t sod = india_seconds_of_day();
          for (int32_t tok : self->srv_.subs[self.get()])
            out.push_back(encode(model_packet(tok, self->srv_.level_of(tok), n, sod)));
        }
      }
      for (auto& p : out) self->send(std::move(p), false);
      self->tick_later();
    });
  }

  Server::Impl& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_, rbuf_;
  http::request<http::string_body> req_;
  std::deque<Out> out_;
  bool closed_ = false;
};

}  // namespace

// Call with mu held, since success adds to `tokens` and `valid`. A wrong method or path gets 404,
// bad content 401.
std::pair<int, std::string> Server::Impl::answer_login(const http::request<http::string_body>& req) {
  const std::pair<int, std::string> refused{401, R"({"status": "error", "message": "invalid credentials"})"};
  if (req.method() != http::verb::post || req.target() != "/TradeXApi/v1/Login")
    return {404, R"({"message": "not found"})"};
  // An exact match: a charset parameter after the type is refused too.
  if (req[http::field::content_type] != "application/json") return refused;
  ojson body = ojson::parse(req.body(), nullptr, false);
  if (!body.is_object() || body.size() != 4) return refused;
  const char* order[] = {"user_id", "app_key", "secret_key", "source"};
  size_t i = 0;
  // ordered_json keeps the keys as the client sent them, so this checks their order in the text.
  // The size check above keeps i within the array.
  for (auto it = body.begin(); it != body.end(); ++it, ++i)
    if (it.key() != order[i] || !it.value().is_string()) return refused;
  if (body["user_id"] != opt.user || body["app_key"] != opt.app_key || body["secret_key"] != opt.secret_key ||
      body["source"] != "web")
    return refused;
  // Numbered by tokens issued so far, so the first is tx1Ab+c/d== and no two are equal.
  std::string token = "tx" + std::to_string(tokens.size() + 1) + "Ab+c/d==";
  tokens.push_back(token);
  valid.insert(token);
  return {200, ojson{{"data", {{"token", token}, {"user_id", opt.user}}}, {"status", "success"}}.dump()};
}

// Handles one request per connection. A fault replaces answer_login() whatever the request holds,
// so it issues no token, but the body is recorded either way.
void Server::Impl::serve_login(stand_in::Connection& c) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(c, buf, req, ec);
  if (ec) return;
  int status;
  std::string body;
  {
    std::unique_lock lk(mu);
    login_bodies.push_back(req.body());
    LoginFault f = fault;
    // With a count of 2, two logins get the fault and the third is answered normally.
    if (f != LoginFault::None && fault_count != 0) {
      if (fault_count > 0) fault_count--;
    } else {
      f = LoginFault::None;
    }
    switch (f) {
      case LoginFault::NoAnswer:
        // Holding mu through hold() would block the ticks, the other logins and the Server's
        // calls.
        lk.unlock();
        rest.hold();
        return;
      case LoginFault::Unauthorized:
        status = 401;
        body = R"({"status": "error", "message": "invalid credentials"})";
        break;
      case LoginFault::Created:
        status = 201;
        body = R"({"data": {"token": "not-for-201"}})";
        break;
      case LoginFault::NotJson:
        status = 200;
        body = "<html>gateway</html>";
        break;
      case LoginFault::NoToken:
        status = 200;
        body = R"({"data": {"user_id": "x"}, "status": "success"})";
        break;
      default:
        std::tie(status, body) = answer_login(req);
    }
  }
  stand_in::write_answer(c, req.version(), status, {{http::field::content_type, "application/json"}}, body, false);
  c.close_tls();
}

// `rest` is built from opt, not from o, which has been moved from by then.
Server::Impl::Impl(ServerOptions o)
    : opt(std::move(o)),
      rest({.who = "tradex_api",
            .at = {.port = opt.rest_port, .pki = opt.pki},
            .backlog = net::socket_base::max_listen_connections,
            .accept_thread = "tradex-accept",
            .serve_thread = "tradex-login",
            .receive_timeout = std::chrono::seconds(5)},
           [this](stand_in::Connection& c) { serve_login(c); }) {}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  auto* impl = impl_.get();
  // The callback captures a plain pointer because Impl owns the acceptor; a shared one would keep
  // Impl alive through itself. start() needs the session already owned by a shared pointer.
  impl->ws_acceptor.emplace(impl->loop.context(),
                            stand_in::Acceptor::Options{"tradex_api", "127.0.0.1", impl->opt.ws_port},
                            [impl](tcp::socket s) { std::make_shared<WsSession>(*impl, std::move(s))->start(); });
}

// The login server stops first, then the loop. Closing the acceptor before collecting the sessions
// keeps new ones out, and dropping them ends the operations that would keep the loop busy.
Server::~Server() {
  auto* impl = impl_.get();
  impl->rest.stop();
  impl->loop.stop([impl] {
    impl->ws_acceptor->close();
    std::vector<std::shared_ptr<WsSession>> live;
    {
      std::lock_guard lk(impl->mu);
      for (auto& w : impl->sessions)
        if (auto s = w.lock()) live.push_back(s);
      impl->sessions.clear();
    }
    for (auto& s : live) s->drop();
  });
}

int Server::rest_port() const { return impl_->rest.port(); }
int Server::ws_port() const { return impl_->ws_acceptor->port(); }

void Server::set_login_fault(LoginFault fault, int count) {
  std::lock_guard lk(impl_->mu);
  impl_->fault = fault;
  impl_->fault_count = count;
}

void Server::set_login_refusing(bool refusing) { impl_->rest.refuse(refusing); }
void Server::set_ws_refusing(bool refusing) {
  auto& acceptor = *impl_->ws_acceptor;
  // The acceptor belongs to the loop, so the change is made there, and it is done when this
  // returns. Sessions already open stay.
  impl_->loop.run_here([&] { refusing ? acceptor.close() : acceptor.open(); });
}

size_t Server::logins() const {
  std::lock_guard lk(impl_->mu);
  // Counts tokens issued, so refused and faulted logins are left out and expiry does not lower it.
  return impl_->tokens.size();
}
std::vector<std::string> Server::login_bodies() const {
  std::lock_guard lk(impl_->mu);
  return impl_->login_bodies;
}
std::string Server::last_token() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tokens.empty() ? "" : impl_->tokens.back();
}
void Server::expire_tokens() {
  std::lock_guard lk(impl_->mu);
  impl_->valid.clear();
}
size_t Server::handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}
size_t Server::refused_handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->refused;
}
// Counts listed sessions that are still alive. Those forgotten by close_all() or drop_all() are
// out, even while their closing handshake runs.
size_t Server::open_sessions() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& w : impl_->sessions)
    if (!w.expired()) n++;
  return n;
}
size_t Server::pongs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pongs;
}
std::vector<std::string> Server::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}
std::set<int32_t> Server::subscribed() const {
  std::lock_guard lk(impl_->mu);
  std::set<int32_t> all;
  for (auto& [s, toks] : impl_->subs) all.insert(toks.begin(), toks.end());
  return all;
}
void Server::set_level(int32_t token, double price) {
  std::lock_guard lk(impl_->mu);
  impl_->levels[token] = price;
}
void Server::set_silent(bool silent) {
  std::lock_guard lk(impl_->mu);
  impl_->silent = silent;
}

namespace {
// Returns without waiting for fn to run. Sessions are gathered as shared pointers under mu, which
// keeps them alive while fn runs after the lock is released. With `forget`, the list and the
// subscriptions are emptied before fn is called.
template <class Fn>
void each_session(const std::shared_ptr<Server::Impl>& impl, Fn fn, bool forget) {
  net::post(impl->loop.context(), [impl, fn, forget] {
    std::vector<std::shared_ptr<WsSession>> live;
    {
      std::lock_guard lk(impl->mu);
      for (auto& w : impl->sessions)
        if (auto s = w.lock()) live.push_back(s);
      if (forget) {
        impl->sessions.clear();
        impl->subs.clear();
      }
    }
    for (auto& s : live) fn(*s);
  });
}
}  // namespace

void Server::send_text(std::string text) {
  each_session(
      impl_, [text](WsSession& s) { s.send(text, true); }, false);
}
void Server::send_binary(std::string bytes) {
  each_session(
      impl_, [bytes](WsSession& s) { s.send(bytes, false); }, false);
}
void Server::ping_all() {
  each_session(
      impl_, [](WsSession& s) { s.ping(); }, false);
}
void Server::close_all(int code, std::string reason) {
  each_session(
      impl_, [code, reason](WsSession& s) { s.close_with(code, reason); }, true);
}
void Server::drop_all() {
  each_session(
      impl_, [](WsSession& s) { s.drop(); }, true);
}

bool Server::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return stand_in::wait_for(pred, timeout);
}

void write_contract_masters(const std::filesystem::path& dir, bool third_future) {
  peers::noren_ws::write_contract_masters(dir);
  if (!third_future) return;
  for (const char* ex : {"NFO", "BFO"}) {
    // Appends to the masters written above, so that call must come first.
    std::ofstream f(dir / (std::string(ex) + ".csv"), std::ios::app | std::ios::binary);
    for (const auto& ix : peers::noren_ws::index_contracts()) {
      if (ix.exchange != ex) continue;
      // Two months after the nearest future, past the far one the masters already list.
      int y = std::stoi(ix.future_expiry.substr(0, 4)), m = std::stoi(ix.future_expiry.substr(5, 2)) + 2;
      // November plus two gives 13, which becomes month 1 of the next year. The day is copied
      // unchanged.
      if (m > 12) {
        m -= 12;
        y++;
      }
      char expiry[32];
      std::snprintf(expiry, sizeof expiry, "%04d-%02d-%s", y, m, ix.future_expiry.substr(8, 2).c_str());
      std::string token = std::to_string(std::stol(ix.future_token) + 2);
      std::string seg = std::string(ex) == "NFO" ? "nse_fo" : "bse_fo";
      f << ex << "," << seg << "," << ix.symbol << "," << token << ",FUTIDX," << (ix.blank_future_type ? "" : "XX")
        << ",-1," << ix.symbol << " " << expiry << " FUT," << ix.symbol << expiry << "F," << expiry << ",1,0.05\n";
    }
    // One check is enough after the rows, as a failed open or write leaves the stream in error.
    if (!f) throw std::runtime_error("cannot write a contract master file");
  }
}

}  // namespace peers::tradex_api
