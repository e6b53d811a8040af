/*
 * Serves chosen answers over HTTPS, one request per connection. A serving thread reads the
 * request, looks its path up in the answers under the mutex, copies out what it needs, then waits
 * and writes with the mutex released. Callers change the answers and read the hit counts through
 * Server under the same mutex, so both can happen while downloads run.
 */
#include "peers/instrument_files/instrument_files.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <utility>

#include "peers/stand_in/http_server.h"

namespace peers::instrument_files {

namespace beast = boost::beast;
namespace http = beast::http;

struct Server::Impl {
  explicit Impl(Options o);

  Options opts;
  mutable std::mutex mu;  // guards answers and hits
  std::map<std::string, Answer> answers;
  std::map<std::string, int> hits;

  // Last: its serving threads use everything above.
  stand_in::HttpServer http;

  void serve(stand_in::Connection& c) {
    answer_one(c);
    c.close_tls();
    c.cut();
  }

  void answer_one(stand_in::Connection& c) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(c, buf, req, ec);
    if (ec) return;
    // The query is cut off before the lookup: /a.csv?x=1 is counted and answered as /a.csv.
    std::string path(req.target().substr(0, req.target().find('?')));
    int status = 404;
    std::string body = "not found";
    std::string location;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lk(mu);
      // Counted before the lookup, so unknown paths and methods other than GET count as well.
      int n = ++hits[path];
      auto it = answers.find(path);
      if (it != answers.end() && req.method() == http::verb::get) {
        const Answer& a = it->second;
        delay = a.delay;
        // n starts at 1: with unavailable_first 2, requests 1 and 2 get 503 and the third gets the
        // redirect or the real answer.
        if (n <= a.unavailable_first) {
          status = 503;
          body = "unavailable";
        } else if (!a.redirect_to.empty()) {
          status = 302;
          body.clear();
          location = a.redirect_to;
        } else {
          status = a.status;
          body = a.body;
        }
      }
    }
    // Waits without the mutex, so a slow path doesn't hold up the others.
    if (delay.count() > 0) http.pause(delay);
    stand_in::write_answer(c, req.version(), status,
                           {{http::field::content_type, "application/octet-stream"}, {http::field::location, location}},
                           std::move(body), false);
  }
};

// http reads the member opts, not the moved-from o; this works because opts is declared, and so
// initialised, first.
Server::Impl::Impl(Options o)
    : opts(std::move(o)),
      http({.who = "instrument_files", .at = opts, .accept_thread = "files-accept", .serve_thread = "files-serve"},
           [this](stand_in::Connection& c) { serve(c); }) {}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

int Server::port() const { return impl_->http.port(); }
std::string Server::base_url() const { return impl_->http.base_url(); }

void Server::set(const std::string& path, Answer answer) {
  std::lock_guard lk(impl_->mu);
  impl_->answers[path] = std::move(answer);
  // Starts the count again, so unavailable_first applies afresh to the new answer.
  impl_->hits[path] = 0;
}

int Server::hits(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace peers::instrument_files
