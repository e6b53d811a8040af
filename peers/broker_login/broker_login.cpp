/*
 * Serves a sign-in over TLS as a chain of small HTML pages: a Next button, user id, password,
 * one-time code and a home page. Each connection is run by serve, which reads a request, passes it
 * to handle and writes the Answer it gets back. Progress is kept in a Login found by the sid
 * cookie, and each step checks that the one before it succeeded. Faults, attempts and logins are
 * shared by all connections under one mutex, while the delays a fault asks for are slept outside
 * it. The code helpers at the top compute the one-time codes that the code step compares with.
 */
#include "peers/broker_login/broker_login.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <utility>  // before Boost.Asio, whose awaitable.hpp needs std::exchange

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "peers/stand_in/http_server.h"

namespace peers::broker_login {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// ---- codes ----------------------------------------------------------------------------------

std::string code_at(const std::string& secret, std::time_t now) {
  // Time is cut into steps of 30 seconds, so seconds 30 to 59 share counter 1 and get the same
  // code. The secret is the raw key bytes, not their base32 text.
  unsigned long long counter = static_cast<unsigned long long>(now) / 30;
  unsigned char msg[8];
  // The counter goes in big-endian, filled from the last byte backwards; another byte order would
  // give other codes.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = static_cast<unsigned char>(counter & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, sizeof msg, mac, &len);
  // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end at
  // index 18 at most, inside SHA-1's 20. Masking the top bit keeps the value within 31 bits.
  int off = mac[len - 1] & 0x0f;
  unsigned long bin = ((mac[off] & 0x7fUL) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  char out[8];
  // Leading zeros are part of the code: 1234 becomes "001234". Six digits and the terminator fit
  // in the 8 bytes.
  std::snprintf(out, sizeof out, "%06lu", bin % 1000000UL);
  return out;
}

// Takes five bits at a time from the left and pads with "=" to a multiple of 8 characters. The
// single byte 0x66 gives 01100 (M), then the leftover 110 filled up to 11000 (Y): "MY======".
std::string base32(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written are not cleared; they shift out of the top of the unsigned buffer, and
    // the mask with 31 hides them until then. At most 12 bits are pending here.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  while (out.size() % 8 != 0) out.push_back('=');
  return out;
}

// Matches exact lower-case names and throws on anything else, so a mistyped fault can't pass as no
// fault.
Fault fault_named(const std::string& name) {
  if (name == "next-never-enabled") return Fault::NextNeverEnabled;
  if (name == "late-elements") return Fault::LateElements;
  if (name == "refuse-first-code") return Fault::RefuseFirstCode;
  if (name == "refuse-every-code") return Fault::RefuseEveryCode;
  if (name == "refuse-password") return Fault::RefusePassword;
  if (name == "slow-code-answer") return Fault::SlowCodeAnswer;
  throw std::invalid_argument("unknown fault " + name);
}

// ---- pages ----------------------------------------------------------------------------------

namespace {

// Used both to build the error box and to find where a slow refusal's page is split, so the two
// can't drift apart.
const char* kErrorBox = R"(<div class="form-msg error">)";

// For text put into an element or a double-quoted attribute; single quotes pass through unchanged.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A page whose form is either in place or, for late elements, added by a timer after loading.
std::string page(const std::string& title, const std::string& body, bool late, std::chrono::milliseconds delay) {
  // Title and body go in as they are, so a caller must escape any text that came from a request.
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><main id=\"main\">";
  // In the late form the body sits in a template element, whose content is not part of the live
  // page, until the script copies it into main after the delay. A search for the form finds
  // nothing before that.
  if (!late) return html + body + "</main></body></html>";
  return html + "</main><template id=\"late\">" + body +
         "</template><script>setTimeout(function () {"
         " var t = document.getElementById('late');"
         " document.getElementById('main').appendChild(t.content.cloneNode(true)); }, " +
         std::to_string(delay.count()) + ");</script></body></html>";
}

std::string error_box(const std::string& text) { return std::string(kErrorBox) + html_escape(text) + "</div>"; }

// No script in these pages enables the button again, so a disabled one stays disabled for as long
// as the page is shown.
std::string next_form(bool disabled) {
  return std::string(
             R"(<form method="post" action="/login/next"><button type="submit" id="buttonLabel_Next" class="btn")") +
         (disabled ? " disabled" : "") + ">Next</button></form>";
}
// The input names in these three forms (user_id, password, otp) are the keys that handle looks up;
// change both together.
const char* kUserForm =
    R"(<form method="post" action="/login/user"><input type="text" name="user_id" )"
    R"(placeholder="User ID / Mobile Number / Email"><button type="submit" class="btn submitButton">Next</button></form>)";
const char* kPasswordForm =
    R"(<form method="post" action="/login/password"><input type="password" id="new_login_password" name="password">)"
    R"(<button type="submit" class="btn submitButton">Next</button></form>)";
const char* kCodeForm =
    R"(<form method="post" action="/login/code"><input type="text" id="new_login_otp" name="otp" )"
    R"(autocomplete="one-time-code"><button type="submit" class="btn submitButton">Verify</button></form>)";

// Decodes form text: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it is
// kept as it stands.
std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Setting bit 0x20 turns an upper-case letter into lower case, so B and b both give 11, and
      // %2B gives 2 * 16 + 11 = 43, a plus sign.
      auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
      out.push_back(static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits on & and the first = before decoding, so an encoded & or = stays inside its value. A pair
// without = is dropped, and a repeated name keeps its last value.
std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) out[url_decode(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// Finds one cookie in a Cookie header: "a=1; sid=ab12" with name sid gives "ab12". An absent
// cookie gives an empty string, which matches no login.
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size check comes first so that the character after the name exists; requiring = there
    // keeps "sidx=1" from matching sid.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// Writes two digits per byte, so the 16 bytes asked for by handle make a 32-character cookie
// value.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// What handle decides and serve writes. Delays travel in it as data, so that handle never sleeps
// while it holds the mutex.
struct Answer {
  int status = 200;
  std::string body;
  std::string location;
  std::string set_cookie;
  // Held back this long: the whole answer, or the body from `split` on (the part before goes at once).
  std::chrono::milliseconds delay{0};
  // The default lies past the end of any body, which serve takes as no split: the whole answer is
  // held back.
  size_t split = std::string::npos;
};

Answer html(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Status 303 makes the browser fetch the target with GET, so a posted form is not sent again
// there.
Answer redirect(std::string location) {
  Answer a;
  a.status = 303;
  a.location = std::move(location);
  return a;
}

// The progress of one browser session. tried_codes holds each code this login has sent, right or
// wrong, so a code can succeed once per login but may still be used in another.
struct Login {
  std::string user_id;
  bool user_ok = false;
  bool password_ok = false;
  bool signed_in = false;
  std::set<std::string> tried_codes;
};

}  // namespace

// ---- server ---------------------------------------------------------------------------------

struct Server::Impl {
  explicit Impl(Options o);

  Options opts;
  mutable std::mutex mu;  // guards everything below but http
  std::set<Fault> faults;
  std::vector<Attempt> attempts;
  std::map<std::string, Login> logins;  // by cookie
  // Shared by all logins: the first-code fault refuses one code in total, not one per login, until
  // clear_faults arms it again.
  bool first_code_refused = false;
  // Counts accepted codes, so a login that gets two codes accepted counts twice.
  int signed_in = 0;

  // The caller must hold mu; the same goes for show, which calls this.
  bool has(Fault f) const { return faults.count(f) > 0; }

  Answer show(const std::string& title, const std::string& body) const {
    return html(200, page(title, body, has(Fault::LateElements), opts.late));
  }

  // Accepts the code of the current step and of the one before. At second 65 the steps are 2 and
  // 1, so a code that first appeared at second 30 works until second 89.
  bool code_valid(const std::string& code) const {
    std::time_t now = std::time(nullptr);
    return code == code_at(opts.secret, now) || code == code_at(opts.secret, now - 30);
  }

  // Takes one request through the sign-in steps and returns the answer without writing it. The
  // mutex is held throughout, so checking a login and changing it is one step for other
  // connections.
  Answer handle(const std::string& method, const std::string& target, const std::string& sid, const std::string& body) {
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lk(mu);
    // Comes before the cookie lookup because it needs no login: each visit to the start page
    // creates a new one and replaces the browser's cookie.
    if (method == "GET" && path == "/") {
      std::string fresh = random_hex(16);
      logins[fresh] = Login{};
      Answer a = show("Login", next_form(has(Fault::NextNeverEnabled)));
      a.set_cookie = "sid=" + fresh + "; Path=/; Secure; HttpOnly";
      return a;
    }
    auto it = logins.find(sid);
    // Without a known login, a form post or /home leads back to the start page, while other GETs,
    // such as a browser's request for an icon, get a plain 404.
    if (it == logins.end()) {
      if (method == "GET" && path != "/home") return html(404, "not found");
      return redirect("/");
    }
    Login& login = it->second;
    auto fields = form_fields(body);
    if (method == "POST" && path == "/login/next") return show("Login", kUserForm);
    if (method == "POST" && path == "/login/user") {
      login.user_id = fields["user_id"];
      login.user_ok = login.user_id == opts.user_id;
      // Recorded before the outcome is answered, so failed tries are listed too. A missing field
      // reads as an empty user id.
      attempts.push_back({"user", login.user_id, "", login.user_ok});
      if (!login.user_ok) return show("Login", error_box("Unknown user") + kUserForm);
      return show("Password", kPasswordForm);
    }
    if (method == "POST" && path == "/login/password") {
      if (!login.user_ok) return redirect("/");
      login.password_ok = !has(Fault::RefusePassword) && fields["password"] == opts.password;
      // The third value stays empty: the attempt is recorded without the password that was typed.
      attempts.push_back({"password", login.user_id, "", login.password_ok});
      if (!login.password_ok) return show("Password", error_box("Invalid password") + kPasswordForm);
      return show("Verify", kCodeForm);
    }
    if (method == "POST" && path == "/login/code") {
      if (!login.password_ok) return redirect("/");
      std::string code = fields["otp"];
      // The lookup must come before the insert below; the other way round, every code would count
      // as already tried.
      bool ok = code_valid(code) && login.tried_codes.count(code) == 0;
      login.tried_codes.insert(code);
      if (has(Fault::RefuseEveryCode)) ok = false;
      // The refused code is already in tried_codes, so this login has to send a different valid
      // code to get in; sending the same one again fails.
      if (has(Fault::RefuseFirstCode) && !first_code_refused) {
        first_code_refused = true;
        ok = false;
      }
      attempts.push_back({"code", login.user_id, code, ok});
      Answer a = ok ? redirect("/home") : show("Verify", error_box("Invalid TOTP") + kCodeForm);
      if (has(Fault::SlowCodeAnswer)) {
        // An accepted code's redirect has no body to split, so it is held back whole.
        a.delay = opts.code_answer_delay;
        // A refusal's page starts at once; its error box and form follow.
        if (!ok) a.split = a.body.find(kErrorBox);
      }
      if (ok) {
        // Set before any delay is slept, so signed_in() can already count a login whose browser is
        // still waiting for the redirect.
        login.signed_in = true;
        ++signed_in;
      }
      return a;
    }
    if (method == "GET" && path == "/home") {
      if (!login.signed_in) return redirect("/");
      // Built with late off, so the welcome heading is in place at once even under the
      // late-elements fault. The user id came from a form and is escaped.
      return html(200, page("Home", "<h1>Welcome " + html_escape(login.user_id) + "</h1>", false, {}));
    }
    return html(404, "not found");
  }

  // Last: its serving threads use everything above.
  stand_in::HttpServer http;

  // Handles one connection, request after request, until reading or writing fails, the server
  // stops or the client doesn't want to keep it open. Every way out of the loop reaches close_tls.
  void serve(stand_in::Connection& c) {
    beast::error_code ec;
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round needs.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(c, buf, req, ec);
      // Stopping is checked after the read, since the server may have been told to stop while this
      // thread waited for a request.
      if (ec || http.stopping()) break;
      std::string sid = cookie_value(std::string(req[http::field::cookie]), "sid");
      Answer a = handle(std::string(req.method_string()), std::string(req.target()), sid, req.body());
      const stand_in::Fields fields = {{http::field::server, "broker-login-stand-in"},
                                       {http::field::content_type, "text/html; charset=utf-8"},
                                       {http::field::cache_control, "no-store"},
                                       {http::field::location, a.location},
                                       {http::field::set_cookie, a.set_cookie}};
      bool written;
      if (a.delay.count() > 0 && a.split < a.body.size()) {
        // The page's start at once, its rest later: the browser shows a page still being read.
        http::response<http::empty_body> res{static_cast<http::status>(a.status), req.version()};
        for (const auto& [field, value] : fields)
          if (!value.empty()) res.set(field, value);
        res.keep_alive(req.keep_alive());
        // Chunks let the first part be sent while the rest is held back, with no total length
        // announced.
        res.chunked(true);
        // With an empty body type the serializer is used for the header alone; the chunks are then
        // written by hand.
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(c, sr, ec);
        // Both views point into a.body, which outlives the writes. Neither part is empty: the
        // page's head comes before the error box, and split lies inside the body. An empty chunk
        // would end the body early.
        std::string_view first(a.body.data(), a.split), rest(a.body.data() + a.split, a.body.size() - a.split);
        if (!ec) asio::write(c, http::make_chunk(asio::buffer(first)), ec);
        if (!ec) std::this_thread::sleep_for(a.delay);  // outside the lock: other logins go on
        if (!ec) asio::write(c, http::make_chunk(asio::buffer(rest)), ec);
        if (!ec) asio::write(c, http::make_chunk_last(), ec);
        written = !ec;
      } else {
        // The sleep keeps this worker busy for the whole delay, so a slow answer takes up one of
        // the serving threads.
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        written = stand_in::write_answer(c, req.version(), a.status, fields, a.body, req.keep_alive());
      }
      if (!written || !req.keep_alive()) break;
    }
    c.close_tls();
  }
};

// The server settings read opts, not o, which has been moved from by then; this works because opts
// is declared before http and so is initialised first. A thread count of 0 or less still gives one
// worker. The handler keeps this pointer, so an Impl must stay at its address.
Server::Impl::Impl(Options o)
    : opts(std::move(o)),
      http({.who = "broker_login",
            .at = opts,
            .backlog = 128,
            .accept_thread = "login-accept",
            .serve_thread = "login-serve",
            .workers = std::max(1, opts.threads),
            // Browsers keep idle connections open: let a worker go after a while.
            .receive_timeout = std::chrono::seconds(5)},
           [this](stand_in::Connection& c) { serve(c); }) {}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Stops serving while impl_ is still whole, before its members are destroyed.
Server::~Server() { stop(); }

void Server::stop() { impl_->http.stop(); }

int Server::port() const { return impl_->http.port(); }
// Takes the port from the listening server and not from the options, so it names the one really in
// use.
std::string Server::host() const { return impl_->opts.address + ":" + std::to_string(impl_->http.port()); }

// Faults add up and stay on until clear_faults; setting one twice changes nothing.
void Server::set_fault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.insert(fault);
}
// Also arms the first-code refusal again. Logins, attempts and the signed-in count are kept.
void Server::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->first_code_refused = false;
}
// Returns a copy made under the lock, so the caller can read it while requests go on adding
// attempts.
std::vector<Attempt> Server::attempts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->attempts;
}
int Server::signed_in() const {
  std::lock_guard lk(impl_->mu);
  return impl_->signed_in;
}

}  // namespace peers::broker_login
