#pragma once
// Stand-in of the broker's REST API over HTTPS, for tests, scenarios and benchmarks. It speaks
// what the broker adapter sends: instrument lookup, order placement, order book, cancel and
// modify, each with a bearer token that names the user's order book. It records where every
// request came from (source address) and which token it carried, and can be told to misbehave.
// It listens on loopback addresses (127.0.0.0/8) only.
//
// Paths:
//   GET    /api/internal/Scrip/scripInfo?exchangeId=<n>&token=<t>
//   POST   /api/orders/regular                      (JSON order body)
//   GET    /api/reports/orderbook
//   DELETE /api/orders/regular/<exchange>/<rms_order_id>
//   PUT    /api/orders/<TYPE>/<exchange>/<rms_order_id>   (JSON: qty, limit_price as texts)
// Control (not recorded, for the standalone program): POST /_control/fault, /_control/clear (faults and
// recorded requests), /_control/reset (everything),
// /_control/instrument, /_control/status, /_control/price; GET /_control/requests,
// /_control/orders?token=<t>, /_control/position?token=<t>&instrument=<i>.
//
// Fills: once a price is set for an instrument token (set_price, on the 0.05 tick), its orders
// fill when the price crosses them: a limit ("RL") buy at or below its limit, a sell at or above;
// a stop ("SL", "SL-M") buy at or above its trigger, a sell at or below. Market orders ("RL-M")
// fill when placed. An order placed when a price is known fills at once when it is already
// crossed. Without a price, orders rest. Statuses come in the broker's own letter cases:
// "Open - Pending" (resting limit), "Trigger Pending" (resting stop), "Complete", "CANCELLED",
// "Rejected", "failed". A filled order refuses cancel and modify.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/test_pki.h"
#include "peers/stand_in/listening.h"

namespace peers::broker_api {

// The server's certificate files; make_test_pki writes a throw-away CA and a server certificate.
using Pki = testing_support::Pki;
using testing_support::make_test_pki;

enum class Endpoint { Any, Scrip, Place, OrderBook, Cancel, Modify };

enum class Fault {
  Refuse,      // HTTP 200 with statusCode 1 and a message
  HttpError,   // the given HTTP status with a JSON error body
  Timeout,     // no answer until the stall has passed, then the connection is closed
  RateLimit,   // HTTP 429
  Malformed,   // HTTP 200 with a body that is not JSON
  Drop,        // the connection is closed without an answer
  Lose,        // placement: accepted with an order id, but the order never reaches the book
  Reject,      // placement: accepted, then the order stands in the book as "Rejected"
  Fail,        // placement: accepted, then the order stands in the book as "failed"
  LoseAnswer,  // the request acts (order taken, cancel done), then the connection closes unanswered
               // once the stall has passed (0: at once)
};

struct FaultSpec {
  Fault fault = Fault::Refuse;
  int count = 1;  // how many requests it hits; -1: until cleared
  int skip = 0;   // matching requests let through untouched before it starts hitting
  int http_status = 500;
  std::chrono::milliseconds stall{15000};
  std::string message{};  // the refusal's or rejection's text
};

// The placement fault of live outcome tables: the first `passed` placements go through untouched,
// the next `refused` are refused (HTTP 200, statusCode 1 and the message; -1: until cleared).
// Inject it on Endpoint::Place. The broker adapter asks once more after a refusal, so one refused
// order takes two refusals.
inline FaultSpec refuse_after(int passed, int refused = -1, std::string message = "RMS: margin exceeds") {
  FaultSpec f;
  f.fault = Fault::Refuse;
  f.skip = passed;
  f.count = refused;
  f.message = std::move(message);
  return f;
}

struct RecordedRequest {
  std::string method;
  std::string target;     // path and query
  std::string source_ip;  // the client's address as the server saw it
  std::string token;      // the bearer token ("" when none was sent)
  std::string content_type;
  std::string body;
};

class Server {
 public:
  struct Options : stand_in::Listening {
    int threads = 16;  // workers at the start; more start when kept connections hold them all
    // Status of a newly placed resting limit order; resting stops stand "Trigger Pending".
    std::string initial_status = "Open - Pending";
  };
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  const std::string& address() const;
  std::string base_url() const;  // https://<address>:<port>
  void stop();

  // Forgets faults, recorded requests, instruments and order books; ids start again at 1000001.
  void reset();

  void inject(Endpoint endpoint, FaultSpec fault);
  void clear_faults();

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  void add_instrument(int exchange_id, const std::string& token, const std::string& full_name);

  // The order book of a bearer token (a JSON array of order objects, in placement order).
  nlohmann::json order_book(const std::string& token) const;
  void set_order_book(const std::string& token, nlohmann::json orders);
  // Sets an order's status (and reason); false when the order is not in that book.
  bool set_status(const std::string& token, const std::string& rms_order_id, const std::string& status,
                  const std::string& reason = "");

  // Real order books lag the gateway: from now on, each order placed shows in the order book's
  // answer (GET /api/reports/orderbook) only once delay() has passed on now(), read when it is
  // placed. It is taken, filled, cancelled and modified as usual meanwhile, and order_book() and
  // position() count it. An empty delay lists at once again (the default).
  using Delay = std::function<std::chrono::milliseconds()>;
  using Now = std::function<std::chrono::system_clock::time_point()>;
  void set_listing_delay(Delay delay, Now now = std::chrono::system_clock::now);

  // The price of an instrument token, put on the 0.05 tick; fills every order it crosses.
  void set_price(const std::string& instrument_token, double price);
  // Filled buy quantity less filled sell quantity of a bearer token's orders on an instrument.
  long long position(const std::string& token, const std::string& instrument_token) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peers::broker_api
