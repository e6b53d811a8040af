/*
 * Runs one websocket client connection, plain or TLS, on the thread that calls run_forever. That
 * call parses the URL, builds a Conn for the right stream type and drives the io_context until no
 * work is left. Conn goes through resolve, connect, optional TLS handshake and upgrade, then keeps
 * one read pending while writes, pings and the idle check run beside it. Calls to send and close
 * from other threads only post work to that io thread, where the callbacks also run. Once the
 * connection has opened, its end is handled by the failing read, and an App can be run only once.
 */
#include "core/ws/ws.h"

#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>

namespace core::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

ParsedUrl parse_url(const std::string& url) {
  ParsedUrl p;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    p.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw Error("websocket URL must start with ws:// or wss://");
  }
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (p.target.empty() || p.target[0] != '/') p.target = "/" + p.target;
  // Only the host part is searched, so an @ in the path or query is allowed.
  if (authority.find('@') != std::string::npos) throw Error("websocket URL must not carry credentials");
  if (!authority.empty() && authority[0] == '[') {  // [v6]:port
    auto close = authority.find(']');
    if (close == std::string::npos) throw Error("websocket URL has a malformed host");
    // The brackets are removed because the resolver and the certificate check need the bare
    // address. upgrade() puts them back for the Host header.
    p.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') p.port = authority.substr(close + 2);
  } else {
    // When there is no colon the position is npos, and substr then returns the whole text as the
    // host. A colon with nothing after it leaves the port empty, which falls back to the scheme's
    // default below.
    auto colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    if (colon != std::string::npos) p.port = authority.substr(colon + 1);
  }
  if (p.host.empty()) throw Error("websocket URL has no host");
  if (p.port.empty()) p.port = p.tls ? "443" : "80";
  for (char c : p.port)
    if (c < '0' || c > '9') throw Error("websocket URL has a malformed port");
  return p;
}

namespace {
// Uses the form of make_address that reports through ec, so an ordinary host name is a plain false
// and not an exception.
bool is_ip_address(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}
}  // namespace

// State shared between App, whose methods may be called from other threads, and the connection on
// the io thread. open, phase and refused_status are atomic so that they can be read without taking
// mu.
struct App::Impl {
  App& app;
  Callbacks cb;
  Options opt;
  net::io_context ioc;
  std::optional<ssl::context> ssl_ctx;

  std::mutex mu;  // guards the flags below and the posting of work
  bool started = false;
  bool finished = false;
  bool close_requested = false;
  std::atomic<bool> open{false};
  std::atomic<int> phase{0};           // 0 new, 1 connecting, 2 open, 3 closing, 4 closed
  std::atomic<int> refused_status{0};  // HTTP status of a declined upgrade; 0: none

  // Set by the connection for the lifetime of a run; called on the io thread only.
  std::function<void(std::string)> do_send;
  std::function<void(int, std::string)> do_close;

  Impl(App& a, Callbacks c, Options o) : app(a), cb(std::move(c)), opt(std::move(o)) {}

  // Errors are reported from inside asio handlers, so an exception leaving the user's handler
  // would escape through ioc.run(). It is swallowed here.
  void report_error(const std::string& text) {
    if (!cb.on_error) return;
    try {
      cb.on_error(app, text);
    } catch (...) {
      // A failing error handler has nobody left to tell.
    }
  }
};

namespace {

// One connection attempt and its life, for a plain or a TLS stream. Each pending handler holds a
// shared_ptr to the object, so it must be created with make_shared and lives until its last
// handler has run. All methods run on the io thread, which is why the flags need no lock. To end
// an open connection, the other parts only close the socket: the pending read then fails and
// finish_open does the rest.
template <class NextLayer>
class Conn : public std::enable_shared_from_this<Conn<NextLayer>> {
 public:
  using WsStream = websocket::stream<NextLayer>;

  Conn(App::Impl& impl, ParsedUrl url)
      : impl_(impl),
        url_(std::move(url)),
        resolver_(impl.ioc),
        ws_(make_stream(impl)),
        deadline_(impl.ioc),
        ping_timer_(impl.ioc),
        pong_timer_(impl.ioc),
        idle_timer_(impl.ioc) {}

  void start() {
    impl_.phase = 1;
    auto self = this->shared_from_this();
    deadline_.expires_after(impl_.opt.connect_timeout);
    // One deadline covers all steps up to the open connection. It reports nothing itself: closing
    // the socket makes the current step fail, and fail_connect then sees timed_out_ and words the
    // error.
    deadline_.async_wait([self](beast::error_code ec) {
      if (ec || self->opened_ || self->done_) return;
      self->timed_out_ = true;
      self->abort_socket();
    });
    resolver_.async_resolve(url_.host, url_.port, [self](beast::error_code ec, tcp::resolver::results_type results) {
      self->on_resolve(ec, results);
    });
  }

  void send(std::string text) {
    outq_.push_back(std::move(text));
    // Beast allows one write at a time, so a text arriving during a write only joins the queue and
    // write_next picks it up later.
    if (!writing_) write_next();
  }

  void close(int code, std::string reason) {
    if (done_) return;
    // There is no websocket to close politely yet. Cancelling the current step makes it fail, and
    // cancelled_ tells fail_connect that this was asked for and is not an error.
    if (!opened_) {
      cancelled_ = true;
      abort_socket();
      return;
    }
    if (closing_) return;
    closing_ = true;
    // Cleared before the handshake starts, so App::send refuses new texts from now on.
    impl_.open = false;
    impl_.phase = 3;
    ping_timer_.cancel();
    pong_timer_.cancel();
    idle_timer_.cancel();  // the close handshake has its own limit
    auto self = this->shared_from_this();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self](beast::error_code ec) {
                      // If the close handshake fails or runs out of time, the socket is closed so
                      // that the pending read ends and on_close is still delivered.
                      if (ec) self->abort_socket();
                    });
  }

 private:
  static WsStream make_stream(App::Impl& impl) {
    // The TLS context exists only for wss URLs, so the plain variant must not touch ssl_ctx. The
    // compile-time branch keeps that dereference out of it.
    if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
      return WsStream(impl.ioc);
    } else {
      return WsStream(impl.ioc, *impl.ssl_ctx);
    }
  }

  void abort_socket() {
    resolver_.cancel();
    // The socket may already be closed or never have been opened, so failures here do not matter
    // and the method can be called repeatedly.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return fail_connect(ec, "resolve");
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(
        results, [self](beast::error_code ec, const tcp::endpoint&) { self->on_connect(ec); });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail_connect(ec, "connect");
    // Small frames should leave at once and not wait to be combined. The result is not looked at,
    // since the connection works without the option.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
      upgrade();
    } else {
      SSL* native = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(native);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      bool host_ok;
      // Certificates list addresses and names separately, so each needs its own check. Server name
      // indication is sent only for names, as TLS does not allow address literals there. All this
      // must be set before the handshake begins.
      if (is_ip_address(url_.host)) {
        host_ok = X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) == 1;
      } else {
        SSL_set_tlsext_host_name(native, url_.host.c_str());
        host_ok = X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size()) == 1;
      }
      if (!host_ok) return fail_connect_text("TLS: cannot check the peer against host " + url_.host);
      // The expected host set above takes effect only as part of certificate verification, and
      // this line makes a failed verification fail the handshake.
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      auto self = this->shared_from_this();
      ws_.next_layer().async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
        if (ec) return self->fail_connect(ec, "TLS handshake");
        self->upgrade();
      });
    }
  }

  void upgrade() {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = impl_.opt.connect_timeout;
    // Beast's own idle timeout and pings are turned off because the timers of this class do that
    // work and report in their own words.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([headers = impl_.opt.headers](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "corvane-ws");
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    std::string host_header = url_.host;
    // An address containing colons would be ambiguous next to a port. Host ::1 with port 8080
    // becomes [::1]:8080, while a port that is the scheme's default is left out.
    if (host_header.find(':') != std::string::npos) host_header = "[" + host_header + "]";
    if (url_.port != (url_.tls ? "443" : "80")) host_header += ":" + url_.port;
    auto self = this->shared_from_this();
    ws_.async_handshake(upgrade_response_, host_header, url_.target, [self](beast::error_code ec) {
      // A server that answered with something other than an upgrade is told apart from a broken
      // connection, so that refused_status() can give the caller the HTTP status.
      if (ec == websocket::error::upgrade_declined) {
        int status = static_cast<int>(self->upgrade_response_.result_int());
        self->impl_.refused_status = status;
        return self->fail_connect_text("websocket handshake refused: HTTP " + std::to_string(status));
      }
      if (ec) return self->fail_connect(ec, "websocket handshake");
      self->on_open();
    });
  }

  void fail_connect(beast::error_code ec, const char* step) {
    if (cancelled_) return finish_without_open(std::nullopt);
    if (timed_out_) return finish_without_open(std::string("connect timed out"));
    return finish_without_open(std::string(step) + " failed: " + ec.message());
  }
  void fail_connect_text(const std::string& text) { finish_without_open(text); }

  // The common end for attempts that never opened. done_ lets it act once, the error is reported
  // before on_close, and on_close gets neither code nor reason because no close frame was
  // exchanged.
  void finish_without_open(std::optional<std::string> error) {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    abort_socket();
    impl_.phase = 4;
    if (error) impl_.report_error(*error);
    call_on_close(std::nullopt, std::nullopt);
  }

  void on_open() {
    deadline_.cancel();
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = impl_.opt.close_timeout;  // governs our close handshake from now on
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.text(true);
    // Captures this and not self: the callback is stored inside ws_, so a shared_ptr there would
    // keep the connection alive forever. It runs during reads, whose handlers hold the object.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      last_frame_ = std::chrono::steady_clock::now();
      if (kind == websocket::frame_type::pong) pong_pending_ = false;
    });
    opened_ = true;
    impl_.open = true;
    impl_.phase = 2;
    // A close() that came after the upgrade finished but before this handler ran has only set the
    // flag. Clearing it and closing again takes the path for open connections, and the user's
    // on_open is skipped.
    if (cancelled_) {  // close() raced with the upgrade
      cancelled_ = false;
      close(1000, {});
    } else if (impl_.cb.on_open) {
      try {
        impl_.cb.on_open(impl_.app);
      } catch (const std::exception& e) {
        impl_.report_error(e.what());
      } catch (...) {
        impl_.report_error("unknown failure in on_open");
      }
    }
    if (done_) return;
    read_next();
    if (impl_.opt.ping_interval.count() > 0) schedule_ping();
    // Without a fresh start time the idle check would measure from the clock's epoch if no frame
    // had arrived.
    last_frame_ = std::chrono::steady_clock::now();
    if (impl_.opt.idle_timeout.count() > 0) schedule_idle_check(impl_.opt.idle_timeout);
  }

  void read_next() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return finish_open(ec);
    last_frame_ = std::chrono::steady_clock::now();
    bool text = ws_.got_text();
    std::string msg = beast::buffers_to_string(buffer_.data());
    // The buffer is emptied before the callback, so the next message starts clean even when the
    // callback throws.
    buffer_.consume(buffer_.size());
    // An exception from user code is reported and the connection carries on reading.
    try {
      if (text && impl_.cb.on_message) {
        impl_.cb.on_message(impl_.app, msg);
      } else if (!text && impl_.cb.on_binary) {
        impl_.cb.on_binary(impl_.app, std::move(msg));
      }
    } catch (const std::exception& e) {
      impl_.report_error(e.what());
    } catch (...) {
      impl_.report_error("unknown failure in on_message");
    }
    if (done_) return;
    read_next();
  }

  void write_next() {
    if (outq_.empty() || done_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    // The write refers to the queued string without copying it, so the string stays at the front
    // until the handler runs. Adding to the back of a deque does not move it.
    ws_.async_write(net::buffer(outq_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->writing_ = false;
        self->outq_.clear();
        self->abort_socket();  // the read fails next and ends the connection
        return;
      }
      self->outq_.pop_front();
      self->write_next();
    });
  }

  // Sends a ping on each tick unless one is still unanswered. With an interval of 5 s and a
  // timeout of 12 s, a ping sent at 5 s stops those at 10 s and 15 s, and the connection is
  // dropped at 17 s if no pong came.
  void schedule_ping() {
    auto self = this->shared_from_this();
    ping_timer_.expires_after(impl_.opt.ping_interval);
    ping_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->done_ || self->closing_) return;
      if (!self->pong_pending_) {
        self->pong_pending_ = true;
        // A websocket control frame carries at most 125 bytes, so a longer payload is cut.
        self->ws_.async_ping(websocket::ping_data(self->impl_.opt.ping_payload.substr(0, 125)),
                             [](beast::error_code) {});
        self->pong_timer_.expires_after(self->impl_.opt.ping_timeout);
        self->pong_timer_.async_wait([self](beast::error_code ec) {
          // A pong does not cancel this timer but only clears pong_pending_, so a timer that fires
          // after an answered ping ends here without effect.
          if (ec || self->done_ || !self->pong_pending_) return;
          self->impl_.report_error("ping/pong timed out");
          self->pong_missed_ = true;
          self->abort_socket();
        });
      }
      self->schedule_ping();
    });
  }

  // Wakes when the idle limit would be reached, measured from the last frame.
  void schedule_idle_check(std::chrono::steady_clock::duration after) {
    auto self = this->shared_from_this();
    idle_timer_.expires_after(after);
    idle_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->done_ || self->closing_) return;
      const auto limit = self->impl_.opt.idle_timeout;
      const auto quiet = std::chrono::steady_clock::now() - self->last_frame_;
      // With a limit of 30 s and a last frame at 20 s, the wake at 30 s finds 10 s of quiet and
      // sleeps 20 s more, until 50 s. Frames therefore need not restart the timer.
      if (quiet < limit) return self->schedule_idle_check(limit - quiet);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
      self->impl_.report_error("no frame from the peer for " + std::to_string(ms) + " ms");
      self->idle_missed_ = true;
      self->abort_socket();
    });
  }

  // The single end of an opened connection, reached when the read fails. It stops the timers,
  // since a pending one would keep ioc.run() from returning, and works out the code and reason for
  // on_close.
  void finish_open(beast::error_code ec) {
    if (done_) return;
    done_ = true;
    impl_.open = false;
    impl_.phase = 4;
    ping_timer_.cancel();
    pong_timer_.cancel();
    idle_timer_.cancel();
    std::optional<int> code;
    std::optional<std::string> reason;
    const auto& r = ws_.reason();  // the peer's close frame, when one came
    // During our own close the read may end with another error although the peer's close frame
    // arrived, so its code is used then too. A close frame without a code leaves both values
    // empty.
    if (ec == websocket::error::closed || (closing_ && r.code != websocket::close_code::none)) {
      if (r.code != websocket::close_code::none) {
        code = static_cast<int>(r.code);
        reason = std::string(r.reason.data(), r.reason.size());
      }
    } else {
      // 1006 is the websocket code for an end without a close frame. Missed pongs and idle limits
      // have already been reported, and an aborted read during our own close is expected, so those
      // add no second error.
      code = 1006;
      if (!pong_missed_ && !idle_missed_ && !(closing_ && ec == net::error::operation_aborted))
        impl_.report_error("connection lost: " + ec.message());
    }
    abort_socket();
    call_on_close(code, reason);
  }

  void call_on_close(std::optional<int> code, std::optional<std::string> reason) {
    // Dropped before on_close runs, so work posted later finds no connection and does nothing.
    // This also releases the references that kept the object alive.
    impl_.do_send = nullptr;
    impl_.do_close = nullptr;
    if (!impl_.cb.on_close) return;
    try {
      impl_.cb.on_close(impl_.app, code, reason);
    } catch (const std::exception& e) {
      impl_.report_error(e.what());
    } catch (...) {
    }
  }

  App::Impl& impl_;
  ParsedUrl url_;
  tcp::resolver resolver_;
  WsStream ws_;
  net::steady_timer deadline_;
  net::steady_timer ping_timer_;
  net::steady_timer pong_timer_;
  net::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_frame_{};  // of any kind, from the peer
  beast::flat_buffer buffer_;
  websocket::response_type upgrade_response_;
  std::deque<std::string> outq_;
  bool writing_ = false;
  bool opened_ = false;
  bool closing_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool pong_missed_ = false;
  bool idle_missed_ = false;
  std::atomic<bool> pong_pending_{false};
};

}  // namespace

App::App(std::string url, Callbacks callbacks, Options options)
    : url_(std::move(url)), impl_(std::make_unique<Impl>(*this, std::move(callbacks), std::move(options))) {}

App::~App() = default;

void App::run_forever() {
  // Parsed before anything is marked as started, so a malformed URL throws and leaves the App as
  // it was.
  ParsedUrl u = parse_url(url_);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->started) throw Error("websocket application already ran");
    impl_->started = true;
    // A close() made before the run wins: nothing is connected and no callback is called.
    if (impl_->close_requested) {
      impl_->finished = true;
      impl_->phase = 4;
      return;
    }
    if (u.tls) {
      impl_->ssl_ctx.emplace(ssl::context::tls_client);
      impl_->ssl_ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      boost::system::error_code ec;
      if (impl_->opt.ca_file.empty()) {
        impl_->ssl_ctx->set_default_verify_paths(ec);
      } else {
        impl_->ssl_ctx->load_verify_file(impl_->opt.ca_file, ec);
      }
      if (ec) {
        impl_->finished = true;
        throw Error("cannot load the CA certificates: " + ec.message());
      }
      auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(*impl_, u);
      impl_->do_send = [conn](std::string t) { conn->send(std::move(t)); };
      impl_->do_close = [conn](int c, std::string r) { conn->close(c, std::move(r)); };
      // Posted while mu is held. close() posts only after seeing started under the same lock, so
      // its work is queued behind this start.
      net::post(impl_->ioc, [conn] { conn->start(); });
    } else {
      auto conn = std::make_shared<Conn<beast::tcp_stream>>(*impl_, u);
      impl_->do_send = [conn](std::string t) { conn->send(std::move(t)); };
      impl_->do_close = [conn](int c, std::string r) { conn->close(c, std::move(r)); };
      net::post(impl_->ioc, [conn] { conn->start(); });
    }
  }
  // mu is free during the run, otherwise send and close, also when called from callbacks, would
  // block. The call returns once no handler or timer is pending.
  impl_->ioc.run();
  std::lock_guard lk(impl_->mu);
  impl_->finished = true;
  impl_->phase = 4;
  impl_->open = false;
  impl_->do_send = nullptr;
  impl_->do_close = nullptr;
}

void App::send(std::string text) {
  // The first check is a quick refusal without the lock. The connection may still end before the
  // posted work runs, in which case do_send is empty and the text is dropped without an error.
  if (!impl_->open) throw Error("websocket connection is not open");
  std::lock_guard lk(impl_->mu);
  if (impl_->finished) throw Error("websocket connection is not open");
  Impl* impl = impl_.get();
  net::post(impl_->ioc, [impl, t = std::move(text)]() mutable {
    if (impl->do_send) impl->do_send(std::move(t));
  });
}

void App::close(int code, std::string reason) {
  std::lock_guard lk(impl_->mu);
  // Recorded even when nothing is running yet, so that a later run_forever returns at once. After
  // the run has finished the call has no effect.
  impl_->close_requested = true;
  if (!impl_->started || impl_->finished) return;
  Impl* impl = impl_.get();
  net::post(impl_->ioc, [impl, code, r = std::move(reason)]() mutable {
    if (impl->do_close) impl->do_close(code, std::move(r));
  });
}

bool App::is_open() const { return impl_->open; }

std::string App::describe() const {
  // Indexed by phase, so the order must match the numbers 0 to 4 listed there.
  static const char* names[] = {"new", "connecting", "open", "closing", "closed"};
  // The query may carry a token: it never reaches a description.
  return "<core::ws::App url=" + url_.substr(0, url_.find('?')) + " state=" + names[impl_->phase.load()] + ">";
}

std::optional<int> App::refused_status() const {
  int s = impl_->refused_status.load();
  if (s == 0) return std::nullopt;
  return s;
}

}  // namespace core::ws
