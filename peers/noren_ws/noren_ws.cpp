/*
 * Runs a WebSocket server over TLS that checks logins, takes subscriptions and sends ticks from a
 * computed price model. The acceptor hands each socket to Impl::take, which wraps it in a Session;
 * after the handshakes that session runs a read loop and a tick timer on the io thread. Server's
 * methods are called from other threads, so they either touch the shared state under mu or pass
 * work to the io thread. Sending and closing happen after mu is released. A session lives as long
 * as a pending handler or one of the lists holds a shared pointer to it.
 */
#include "peers/noren_ws/noren_ws.h"

#include <utility>

#include <openssl/sha.h>
#include <pthread.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "peers/stand_in/acceptor.h"
#include "peers/stand_in/io_thread.h"
#include "peers/stand_in/program.h"

namespace peers::noren_ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ojson = nlohmann::ordered_json;

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // High half first, so byte 0xa5 becomes "a5"; a digest gives 64 lower-case characters.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The second round hashes the 64 hex characters of the first, not its 32 raw bytes; a client must
// do the same to match.
std::string login_token(std::string_view session_id) { return sha256_hex(sha256_hex(session_id)); }

// Gives a token without a set level a stable price from 100 to 4099, derived from its text alone.
// For token "1" the hash is 49 and the level 149.
double default_level(const std::string& token) {
  uint64_t h = 0;
  for (char c : token) h = h * 131 + static_cast<unsigned char>(c);
  return 100.0 + static_cast<double>(h % 4000);
}

// The price `ticks` steps of 0.05: the double nearest to it (a whole count divided by 20 rounds
// once, where a product with 0.05 may land beside it, as 23481.550000000003).
double on_tick(double ticks) { return ticks / 20; }

// Depends only on its arguments, so a test can compute the price expected at step n. The sine
// moves it by at most 0.08 percent, about 19.2 either way at 24000, before rounding.
double model_price(double level, const std::string& token, uint64_t n) {
  uint64_t h = 0;
  for (char c : token) h = h * 31 + static_cast<unsigned char>(c);
  // A phase from 0 to 6.27, nearly a full turn, keeps different tokens from all moving together.
  double phase = static_cast<double>(h % 628) / 100.0;
  double p = level * (1.0 + 0.0008 * std::sin(0.7 * static_cast<double>(n) + phase));
  // Rounds to a whole count of 0.05 steps: 24010.03 times 20 is 480200.6, which rounds to 480201
  // and gives 24010.05.
  return on_tick(std::round(p * 20));
}

namespace {

std::string price_text(double p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", p);
  return buf;
}

// Declared ahead because Impl keeps pointers to sessions, while Session's own code needs the
// complete Impl.
class Session;

}  // namespace

// Shared rather than uniquely owned, so that work posted by close_all and send_all can hold the
// state until it has run. ctx reads the certificate paths from opt, which must therefore stay
// declared before it.
struct Server::Impl {
  explicit Impl(ServerOptions o) : opt(std::move(o)), ctx(stand_in::server_tls(opt.cert_file, opt.key_file)) {}

  ServerOptions opt;
  // Before the acceptor and the sessions: their sockets and timers live on its io_context.
  stand_in::IoThread loop{"noren-ws-srv"};
  ssl::context ctx;
  std::optional<stand_in::Acceptor> acceptor;

  mutable std::mutex mu;  // guards everything below
  std::vector<std::string> frames;
  size_t connections = 0;
  size_t logins = 0;
  std::map<std::string, double> levels;
  bool silent = false;
  bool unresponsive = false;
  // Weak, so that a session whose handlers have finished disappears by itself.
  std::vector<std::weak_ptr<Session>> sessions;
  // Shared, because with no read or tick pending nothing else would keep such a session, and its
  // socket, alive.
  std::vector<std::shared_ptr<Session>> deaf_sessions;  // upgraded, never read
  std::vector<std::weak_ptr<Session>> all_sessions;     // every accepted socket, for the shutdown
  // The pointer serves only as a key and is not followed.
  std::map<const Session*, std::set<std::string>> subs;
  // One counter for all sessions: each session's timer advances it, so with two clients a client
  // sees it move by about two per interval.
  uint64_t step = 0;

  void take(tcp::socket sock);
  // Needs mu held.
  double level_of(const std::string& tok) {
    auto it = levels.find(tok);
    return it == levels.end() ? default_level(tok) : it->second;
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket sock) : srv_(srv), ws_(std::move(sock), srv.ctx), timer_(srv.loop.context()) {}

  void start() {
    auto self = shared_from_this();
    // Limits the TLS handshake to ten seconds. The limit is lifted afterwards because the
    // WebSocket stream brings its own timeouts, and the two must not run together.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return;
      beast::get_lowest_layer(self->ws_).expires_never();
      self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      self->ws_.async_accept([self](beast::error_code ec) {
        if (ec) return;
        bool deaf;
        {
          std::lock_guard lk(self->srv_.mu);
          self->srv_.connections++;
          // Decided once per connection, so a later change of the flag affects new connections
          // only. A deaf session counts as a connection but stays out of the sessions list.
          deaf = self->srv_.unresponsive;
          if (!deaf) self->srv_.sessions.push_back(self);
        }
        if (deaf) {  // keep the socket open and never read
          std::lock_guard lk(self->srv_.mu);
          self->srv_.deaf_sessions.push_back(self);
          return;
        }
        self->ws_.text(true);
        self->read();
        // The timer starts before login; until then it advances the step and sends nothing.
        self->tick_later();
      });
    });
  }

  // io thread only
  void close_with(std::optional<int> code, const std::string& reason) {
    if (closed_) return;
    // Set first, so that send and the timer stop at once and a second call does nothing.
    closed_ = true;
    timer_.cancel();
    // 1006 is reserved for a connection lost without a close frame and can't be sent in one, so
    // the socket is simply shut.
    if (code && *code == 1006) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    websocket::close_reason r;
    // Without a code the reason stays empty and the close frame carries no status.
    if (code) r = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
    auto self = shared_from_this();
    ws_.async_close(r, [self](beast::error_code) {});
  }

  // Beast allows one write at a time, so texts queue up and only the first starts a write; the
  // completion handler sends the rest in order. Call it on the io thread, as the queue has no
  // lock.
  void send(std::string text) {
    if (closed_) return;
    out_.push_back(std::move(text));
    if (out_.size() == 1) write();
  }

  bool logged_in() const { return logged_in_; }
  // Shutdown without a closing handshake: pending operations fail, and their handlers let go of
  // the session.
  void drop() {
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read() {
    auto self = shared_from_this();
    ws_.async_read(buf_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->gone();
      std::string text = beast::buffers_to_string(self->buf_.data());
      // The buffer would otherwise keep this message and put it in front of the next one.
      self->buf_.consume(self->buf_.size());
      self->handle(text);
      self->read();
    });
  }

  void gone() {
    closed_ = true;
    timer_.cancel();
    std::lock_guard lk(srv_.mu);
    // Needed because the key is an address: a later session allocated at the same place would
    // inherit these subscriptions.
    srv_.subs.erase(this);
  }

  void write() {
    auto self = shared_from_this();
    // The buffer points into the front string, which must stay in the queue until the write
    // completes; adding at the back of a deque doesn't move it.
    ws_.async_write(net::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->out_.clear();
        return;
      }
      self->out_.pop_front();
      if (!self->out_.empty()) self->write();
    });
  }

  void handle(const std::string& text) {
    {
      std::lock_guard lk(srv_.mu);
      // Kept before parsing, so frames() also shows malformed and rejected messages.
      srv_.frames.push_back(text);
    }
    // With exceptions off, bad JSON yields a discarded value, which is no object and is ignored on
    // the next line.
    ojson msg = ojson::parse(text, nullptr, false);
    if (!msg.is_object()) return;
    std::string t = msg.value("t", "");
    if (t == "c") return login(msg);
    // Before login, messages other than "c" are dropped without an answer.
    if (!logged_in_) return;
    if (t == "t") return subscribe(msg.value("k", ""));
  }

  void login(const ojson& msg) {
    // User ADMIN1 must log in as ADMIN1_API in both actid and uid.
    std::string account = srv_.opt.user + "_API";
    bool ok = msg.value("susertoken", "") == login_token(srv_.opt.session_id) && msg.value("actid", "") == account &&
              msg.value("uid", "") == account && msg.value("source", "") == "API";
    if (!ok) {
      // Sent ahead of the close, since close_with sets closed_ and send would then drop the text.
      send(ojson{{"t", "ck"}, {"s", "NOT_OK"}, {"emsg", "Invalid Session Key"}}.dump());
      close_with(1008, "invalid session");
      return;
    }
    logged_in_ = true;
    {
      std::lock_guard lk(srv_.mu);
      srv_.logins++;
    }
    send(ojson{{"t", "ck"}, {"s", "OK"}, {"uid", account}}.dump());
  }

  void subscribe(const std::string& k) {
    std::vector<std::pair<std::string, std::string>> added;
    size_t pos = 0;
    // Splits a list such as NFO|35001#NSE|26000 into exchange and token pairs. Entries with no
    // bar, or with nothing on one side of it, are skipped, so a trailing # does no harm.
    while (pos < k.size()) {
      size_t end = k.find('#', pos);
      std::string entry = k.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? k.size() : end + 1;
      auto bar = entry.find('|');
      if (bar == std::string::npos || bar == 0 || bar + 1 == entry.size()) continue;
      added.emplace_back(entry.substr(0, bar), entry.substr(bar + 1));
    }
    std::vector<std::string> ticks;
    {
      std::lock_guard lk(srv_.mu);
      auto& mine = srv_.subs[this];
      for (auto& [ex, tok] : added) {
        mine.insert(tok);
        exch_[tok] = ex;
        // Each subscription is answered with a full tick at the current step, even in silent mode,
        // which only the timer checks. Subscribing again to the same token repeats it.
        ticks.push_back(full_tick(ex, tok, srv_.step));
      }
    }
    for (auto& t : ticks) send(std::move(t));
  }

  // Needs srv_.mu held.
  std::string full_tick(const std::string& ex, const std::string& tok, uint64_t n) {
    double p = model_price(srv_.level_of(tok), tok, n);
    // All fields are texts here, unlike in some partial ticks. ft and v grow with the step, not
    // with the clock.
    ojson j{{"t", "tk"},
            {"e", ex},
            {"tk", tok},
            {"ft", std::to_string(1767000000 + n)},
            {"lp", price_text(p)},
            {"pc", "0.15"},
            {"v", std::to_string(1000 + 10 * n)},
            {"bp1", price_text(p - 0.05)},
            {"sp1", price_text(p + 0.05)},
            {"bq1", "150"},
            {"sq1", "75"}};
    return j.dump();
  }

  // Needs srv_.mu held.
  std::string tick(const std::string& ex, const std::string& tok, uint64_t n) {
    double p = model_price(srv_.level_of(tok), tok, n);
    ojson j{{"t", "tf"}, {"e", ex}, {"tk", tok}, {"ft", std::to_string(1767000000 + n)}};
    // The step picks one of four shapes, so a client must merge partial updates and accept prices
    // both as text and as numbers. Step 8 gives a full tick, 9 a text price, 10 only the quotes as
    // numbers, 11 price and volume as numbers.
    switch (n % 4) {
      case 0:
        return full_tick(ex, tok, n);
      case 1:
        j["lp"] = price_text(p);
        break;
      case 2:
        // Works in whole steps, so the quotes stay exact: 24000.05 is count 480001, giving 24000.0
        // and 24000.1.
        j["bp1"] = on_tick(std::round(p * 20) - 1);
        j["sp1"] = on_tick(std::round(p * 20) + 1);
        j["bq1"] = 300;
        j["sq1"] = 225;
        break;
      default:
        j["lp"] = p;
        j["v"] = 1000 + 10 * n;
        break;
    }
    return j.dump();
  }

  // Each run arms the next one, until the timer is cancelled or the session closes.
  void tick_later() {
    auto self = shared_from_this();
    timer_.expires_after(srv_.opt.tick_interval);
    timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->closed_) return;
      std::vector<std::string> out;
      {
        std::lock_guard lk(self->srv_.mu);
        // Advances in silent mode too, so prices and ft have moved on when ticks resume.
        uint64_t n = ++self->srv_.step;
        if (!self->srv_.silent && self->logged_in_) {
          // Tokens with a level of their own (the index futures a test moves) tick at every
          // step, the others at every fourth, staggered, as quiet contracts do.
          uint64_t i = 0;
          for (auto& tok : self->srv_.subs[self.get()]) {
            // i grows only for tokens without a set level, as the first test cuts the second
            // short. At n = 8 the first and fifth of them tick, at n = 9 the fourth. Since the
            // shape also follows n, such a token keeps getting the same shape while its place in
            // the set stays the same.
            if (self->srv_.levels.count(tok) || (n + i++) % 4 == 0) out.push_back(self->tick(self->exch_[tok], tok, n));
          }
        }
      }
      for (auto& t : out) self->send(std::move(t));
      self->tick_later();
    });
  }

  Server::Impl& srv_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::map<std::string, std::string> exch_;
  bool logged_in_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::take(tcp::socket sock) {
  auto session = std::make_shared<Session>(*this, std::move(sock));
  {
    std::lock_guard lk(mu);
    // Recorded before the handshake starts, so the destructor can also close sockets that never
    // got through it.
    all_sessions.push_back(session);
  }
  session->start();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  auto* impl = impl_.get();
  impl->acceptor.emplace(impl->loop.context(), stand_in::Acceptor::Options{"noren_ws", "127.0.0.1", impl->opt.port},
                         [impl](tcp::socket s) { impl->take(std::move(s)); });
}

Server::~Server() {
  auto* impl = impl_.get();
  // Close everything and let the pending handlers run out, so none is left holding the state.
  impl->loop.stop([impl] {
    impl->acceptor->close();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lk(impl->mu);
      // Deaf sessions are reached here as well, since every accepted socket is in this list. The
      // strong pointers keep the sessions alive until drop has run, outside the lock.
      for (auto& w : impl->all_sessions)
        if (auto s = w.lock()) live.push_back(s);
      impl->sessions.clear();
      impl->all_sessions.clear();
      impl->deaf_sessions.clear();
    }
    for (auto& s : live) s->drop();
  });
}

int Server::port() const { return impl_->acceptor->port(); }
std::string Server::url() const { return "wss://127.0.0.1:" + std::to_string(port()) + impl_->opt.path; }

// Sends nothing itself; the price shows in the next tick. A token given a level also starts to
// tick at every step.
void Server::set_level(const std::string& token, double price) {
  std::lock_guard lk(impl_->mu);
  impl_->levels[token] = price;
}

void Server::close_all(std::optional<int> code, std::string reason) {
  auto impl = impl_;
  // Posted because close_with belongs to the io thread, so this method may return before any
  // session has closed.
  net::post(impl->loop.context(), [impl, code, reason] {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lk(impl->mu);
      for (auto& w : impl->sessions)
        if (auto s = w.lock()) live.push_back(s);
      // Emptied at once, so open_sessions() drops to zero without waiting for the clients to
      // finish the closing handshake.
      impl->sessions.clear();
      impl->subs.clear();
      live.insert(live.end(), impl->deaf_sessions.begin(), impl->deaf_sessions.end());
      impl->deaf_sessions.clear();
    }
    for (auto& s : live) s->close_with(code, reason);
  });
}

void Server::set_silent(bool silent) {
  std::lock_guard lk(impl_->mu);
  impl_->silent = silent;
}

void Server::set_unresponsive(bool unresponsive) {
  std::lock_guard lk(impl_->mu);
  impl_->unresponsive = unresponsive;
}

void Server::set_refusing(bool refusing) {
  auto& acceptor = *impl_->acceptor;
  // The lambda borrows locals by reference, so it must have finished before this method returns.
  impl_->loop.run_here([&] { refusing ? acceptor.close() : acceptor.open(); });
}

// Sends the text as it stands, even in silent mode, to sessions that have logged in; deaf sessions
// are not in the list it walks.
void Server::send_all(std::string text) {
  auto impl = impl_;
  net::post(impl->loop.context(), [impl, text] {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lk(impl->mu);
      for (auto& w : impl->sessions)
        if (auto s = w.lock()) live.push_back(s);
    }
    for (auto& s : live)
      if (s->logged_in()) s->send(text);
  });
}

std::vector<std::string> Server::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}
size_t Server::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}
size_t Server::logins() const {
  std::lock_guard lk(impl_->mu);
  return impl_->logins;
}
// A session counts until its last handler has let go of it, which may be a little after the client
// has left. Deaf sessions are not counted.
size_t Server::open_sessions() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& w : impl_->sessions)
    if (!w.expired()) n++;
  return n;
}
// The union over all sessions, so a token that two clients follow appears once.
std::set<std::string> Server::subscribed() const {
  std::lock_guard lk(impl_->mu);
  std::set<std::string> all;
  for (auto& [s, toks] : impl_->subs) all.insert(toks.begin(), toks.end());
  return all;
}

// Takes no lock here, so pred may call frames(), logins() and the other locking methods.
bool Server::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return stand_in::wait_for(pred, timeout);
}

}  // namespace peers::noren_ws
