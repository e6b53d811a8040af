/*
 * Serves one request per connection and cuts the connection afterwards. The serving code reads the
 * request, logs it and copies the current settings under one mutex, then answers, stalls or leaves
 * without a word. Tests change those settings and read the log under the same mutex, so a change
 * takes effect from the next request logged.
 */
#include "peers/web_panel/web_panel.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <utility>

#include "peers/stand_in/http_server.h"

namespace peers::web_panel {

namespace beast = boost::beast;
namespace http = beast::http;

struct Server::Impl {
  explicit Impl(Options o);

  Options opts;
  mutable std::mutex mu;  // guards everything below but http
  int status = 200;
  std::string body = R"({"status": "success"})";
  Mode mode = Mode::Answer;
  std::chrono::milliseconds stall{40000};
  std::vector<RecordedRequest> log;

  // Last: its serving threads use everything above.
  stand_in::HttpServer http;

  void serve(stand_in::Connection& c) {
    answer_one(c);
    c.cut();
  }

  void answer_one(stand_in::Connection& c) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(c, buf, req, ec);
    // A request that cannot be read whole is neither logged nor answered.
    if (ec) return;
    RecordedRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    Mode m;
    std::chrono::milliseconds wait;
    int st;
    std::string b;
    {
      // Logging comes before the mode is looked at, so stalled and dropped requests are recorded
      // too. The copies let the wait and the write run without the mutex.
      std::lock_guard lk(mu);
      log.push_back(std::move(r));
      m = mode;
      wait = stall;
      st = status;
      b = body;
    }
    if (m != Mode::Answer) {
      if (m == Mode::Stall) http.pause(wait);
      return;
    }
    // The target includes the query, so "/backend/Copytokendata?x=1" gets 404, as does a POST,
    // whatever status is set.
    bool known = req.method() == http::verb::get && req.target() == "/backend/Copytokendata";
    stand_in::write_answer(c, req.version(), known ? st : 404, {{http::field::content_type, "application/json"}},
                           known ? b : R"({"error": "not found"})", false);
  }
};

// The http initializer reads the member opts, already built by then, because o has been moved
// from.
Server::Impl::Impl(Options o)
    : opts(std::move(o)),
      http({.who = "web_panel",
            .at = opts,
            .tls = opts.tls,
            .accept_thread = "panel-accept",
            .serve_thread = "panel-serve"},
           [this](stand_in::Connection& c) { serve(c); }) {}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() = default;

int Server::port() const { return impl_->http.port(); }
std::string Server::base_url() const { return impl_->http.base_url(); }

void Server::set_answer(int status, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}
void Server::set_mode(Mode mode, std::chrono::milliseconds stall) {
  std::lock_guard lk(impl_->mu);
  impl_->mode = mode;
  impl_->stall = stall;
}
std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

}  // namespace peers::web_panel
