/*
 * Serves a pretend broker's order API over HTTP, so that clients can be run against known prices,
 * orders and failures. Each connection runs serve, which sends /_control/ targets to
 * handle_control and logs the others before passing them to handle_api. There a route is chosen, a
 * queued fault may step in, and act reads or changes the order books. Server's methods drive the
 * same state from within the process. That state is shared between threads under one mutex that is
 * not recursive, so helpers such as match, book and find_order expect it to be held already.
 */
#include "peers/broker_api/broker_api.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "peers/stand_in/http_server.h"

namespace peers::broker_api {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using json = nlohmann::json;

// ---- server ---------------------------------------------------------------------------------

namespace {

// Statuses are compared in lower case because they can also be set from outside in any spelling.
// An order with any other status can no longer be filled by a price, cancelled or modified.
bool is_open_status(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "open" || s == "pending" || s == "open - pending" || s == "placed" || s == "trigger pending";
}

// Prices the stand-in quotes lie on the 0.05 tick.
double on_tick(double p) { return std::round(p * 20.0) / 20.0; }

// Orders keep quantities and prices in the JSON type they arrived in, so both 100.5 and "100.5"
// must be readable. Null and other types count as 0; text that does not start with a number makes
// std::stod throw.
double number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return std::stod(v.get<std::string>());
  return 0.0;
}

// Lets an id from a URL match either JSON form: the number 17 dumps as 17, the same text as the
// string "17" holds.
std::string id_text(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// The broker shows F&O orders as NSEFO; callers may name the segment either way.
bool same_exchange(const std::string& a, const std::string& b) {
  auto norm = [](const std::string& x) { return x == "NFO" ? std::string("NSEFO") : x; };
  return norm(a) == norm(b);
}

// Empty parts are dropped, so leading, doubled or trailing slashes make no difference:
// "/api/orders/regular/NFO/17" gives five parts, with the exchange at index 3 and the order id at
// index 4.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Returns the first match exactly as sent, without percent-decoding. A missing parameter and an
// empty one both give an empty string.
std::string query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// When close_without_answer is set, serve ignores status and body, waits for stall and cuts the
// connection; stall has no effect otherwise.
struct Answer {
  int status = 200;
  std::string body;
  bool close_without_answer = false;
  std::chrono::milliseconds stall{0};
};

Answer json_answer(int status, const json& j) { return Answer{status, j.dump()}; }

}  // namespace

struct Server::Impl {
  explicit Impl(Options o);

  Options opts;
  mutable std::mutex mu;  // guards everything below but http
  // Searched from the front, so faults queued earlier take effect first.
  std::vector<std::pair<Endpoint, FaultSpec>> faults;
  std::vector<RecordedRequest> log;
  std::map<std::string, std::string> instruments;  // "<exchangeId>/<token>" -> fullName
  std::map<std::string, json> books;               // bearer token -> array of orders
  std::map<std::string, double> prices;            // instrument token -> price
  long long next_id = 1000001;
  // An empty function means new orders are listed at once. Whenever it is set, listing_now must be
  // callable too.
  Delay listing_delay;
  Now listing_now;
  std::map<std::string, std::chrono::system_clock::time_point> listed_from;  // rms_order_id -> when it shows

  // The book as its GET answers it: the orders already listed (mu held).
  json listed_book(const std::string& token) {
    // With no delayed orders the clock is not asked, so listing_now may be unset here.
    if (listed_from.empty()) return book(token);
    const auto now = listing_now();
    json out = json::array();
    for (const auto& o : book(token)) {
      auto it = listed_from.find(id_text(o["rms_order_id"]));
      // An order without an entry was not delayed, for instance one put in through set_order_book,
      // and shows immediately.
      if (it == listed_from.end() || it->second <= now) out.push_back(o);
    }
    return out;
  }

  // Only the first fault that fits the endpoint is considered. While it still has skips, it uses
  // one up and the request passes, even if a later fault would fit. With skip 1 and count 2, the
  // first request passes, the next two fail and the fault is gone. A count of 0 or less is not
  // decremented, so that fault stays until it is cleared.
  std::optional<FaultSpec> take_fault(Endpoint e) {
    std::lock_guard lk(mu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->first != e && it->first != Endpoint::Any) continue;
      if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
      }
      FaultSpec f = it->second;
      if (it->second.count > 0 && --it->second.count == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Handles the faults that replace the answer altogether; act is not run for them, so the books
  // stay as they were.
  Answer fault_answer(const FaultSpec& f) {
    switch (f.fault) {
      case Fault::Refuse:
        // A refusal is a normal HTTP 200 whose statusCode is 1, so clients have to look inside the
        // body to notice it.
        return json_answer(200, {{"statusCode", 1}, {"message", f.message.empty() ? "Request refused" : f.message}});
      case Fault::HttpError:
        return json_answer(f.http_status,
                           {{"statusCode", f.http_status}, {"message", f.message.empty() ? "Error" : f.message}});
      case Fault::RateLimit:
        return json_answer(429, {{"statusCode", 429}, {"message", "Too many requests"}});
      case Fault::Malformed:
        // The text stops in the middle of an object, so the HTTP status is fine but parsing the
        // body fails.
        return Answer{200, "{\"statusCode\": 0, \"data\": {\"rms_order_id\": "};
      case Fault::Timeout: {
        Answer a;
        a.close_without_answer = true;
        a.stall = f.stall;
        return a;
      }
      case Fault::Drop: {
        Answer a;
        a.close_without_answer = true;
        return a;
      }
      default:
        return {};
    }
  }

  // The instrument token of an order body: the token whose looked-up name the symbol is, or the
  // symbol itself when no instrument carries that name.
  std::string instrument_of(const json& o) const {
    std::string sym = o.value("symbol", "");
    for (const auto& [key, name] : instruments)
      if (name == sym) return key.substr(key.find('/') + 1);
    return sym;
  }

  // Fills an open order the instrument's price has crossed (mu held).
  void match(json& o) {
    if (!is_open_status(o.value("order_status", ""))) return;
    auto pit = prices.find(o.value("instrument", ""));
    // Without a known price nothing can be crossed, so the order stays open until one is set.
    if (pit == prices.end()) return;
    const double p = pit->second;
    const std::string type = o.value("order_type", "");
    const bool buy = o.value("buy_sell", "") == "BUY";
    // Indexing a missing field adds it as null, which number reads as 0.
    const double limit = number(o["limit_price"]), trigger = number(o["sl_price"]);
    bool fill = false;
    double at = p;
    if (type == "RL-M") {
      fill = true;
    } else if (type == "RL") {
      // The tolerance keeps rounding noise in a double from missing an exact touch. A buy limited
      // to 100 fills at 99.5 when the price is 99.5, and stays open at 100.05.
      fill = buy ? p <= limit + 1e-9 : p >= limit - 1e-9;
      at = buy ? std::min(p, limit) : std::max(p, limit);
    } else if (type == "SL" || type == "SL-M") {
      // Stops work the other way round from limits: a buy fills once the price has risen to the
      // trigger, a sell once it has fallen to it. The fill is at the current price.
      fill = buy ? p >= trigger - 1e-9 : p <= trigger + 1e-9;
    }
    if (!fill) return;
    o["order_status"] = "Complete";
    o["filled_qty"] = o["qty"];
    o["avg_price"] = on_tick(at);
  }

  // A status set from outside; a complete order counts as filled in full.
  static void apply_status(json& o, const json& status, const std::string& reason) {
    // The status is stored as given, without checking it against known names, and avg_price is
    // left alone.
    o["order_status"] = status;
    o["error_reason"] = reason;
    std::string s = status.is_string() ? status.get<std::string>() : "";
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "complete") o["filled_qty"] = o["qty"];
  }

  // Goes through the books of all bearer tokens, because a price belongs to the instrument and not
  // to one account. match itself passes over orders that are no longer open.
  void match_instrument(const std::string& instrument) {
    for (auto& [tok, b] : books)
      for (auto& o : b)
        if (o.value("instrument", "") == instrument) match(o);
  }

  json& book(const std::string& token) {
    auto& b = books[token];
    // A token seen for the first time gets an empty array, so that answers show [] and not null.
    if (b.is_null()) b = json::array();
    return b;
  }

  // The pointer leads into the book's array: use it only while mu is held and before anything is
  // added to that book. An unknown token creates no book.
  json* find_order(const std::string& token, const std::string& id) {
    auto it = books.find(token);
    if (it == books.end()) return nullptr;
    for (auto& o : it->second)
      if (o.contains("rms_order_id") && id_text(o["rms_order_id"]) == id) return &o;
    return nullptr;
  }

  Answer handle_api(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body, const std::string& source_ip) {
    std::string path = target.substr(0, target.find('?'));
    auto seg = split_path(path);
    Endpoint ep;
    if (method == "GET" && path == "/api/internal/Scrip/scripInfo") ep = Endpoint::Scrip;
    else if (method == "POST" && path == "/api/orders/regular") ep = Endpoint::Place;
    else if (method == "GET" && path == "/api/reports/orderbook") ep = Endpoint::OrderBook;
    else if (method == "DELETE" && seg.size() == 5 && seg[0] == "api" && seg[1] == "orders" && seg[2] == "regular")
      ep = Endpoint::Cancel;
    else if (method == "PUT" && seg.size() == 5 && seg[0] == "api" && seg[1] == "orders") ep = Endpoint::Modify;
    else return json_answer(404, {{"statusCode", 404}, {"message", "Not found"}});

    // Routing comes first, so an unknown path gives 404 even without a token. Faults come after
    // this check, so a request without a token does not use one up.
    if (token.empty()) return json_answer(401, {{"statusCode", 401}, {"message", "Unauthorized"}});

    std::optional<FaultSpec> fault = take_fault(ep);
    // These four faults need act to run: three change how an order is placed, and LoseAnswer
    // discards the answer afterwards. take_fault has released mu by now, so act can lock it again.
    if (fault && fault->fault != Fault::Lose && fault->fault != Fault::Reject && fault->fault != Fault::Fail &&
        fault->fault != Fault::LoseAnswer)
      return fault_answer(*fault);
    Answer a = act(ep, seg, target, token, body, source_ip, fault);
    // The request has already taken effect. The client sees only a cut connection, though an order
    // it placed may well be in the book.
    if (fault && fault->fault == Fault::LoseAnswer) {
      Answer lost;
      lost.close_without_answer = true;
      lost.stall = fault->stall;
      return lost;
    }
    return a;
  }

  Answer act(Endpoint ep, const std::vector<std::string>& seg, const std::string& target, const std::string& token,
             const std::string& body, const std::string& source_ip, const std::optional<FaultSpec>& fault) {
    std::lock_guard lk(mu);
    switch (ep) {
      case Endpoint::Scrip: {
        // The key must be built just as add_instrument builds it: exchange 2 and token 1234 give
        // "2/1234".
        auto it = instruments.find(query_param(target, "exchangeId") + "/" + query_param(target, "token"));
        if (it == instruments.end()) return json_answer(200, {{"statusCode", 1}, {"message", "Scrip not found"}});
        return json_answer(200, {{"statusCode", 0}, {"data", {{"fullName", it->second}}}});
      }
      case Endpoint::Place: {
        // Parsing with exceptions turned off yields a discarded value for bad JSON; that is no
        // object, so it ends in the 400 below.
        json o = json::parse(body, nullptr, false);
        static const char* required[] = {"exchange", "symbol",      "order_type", "buy_sell", "product",
                                         "qty",      "limit_price", "sl_price",   "validity"};
        bool ok = o.is_object();
        for (const char* k : required) ok = ok && o.contains(k);
        if (!ok) return json_answer(400, {{"statusCode", 400}, {"message", "Invalid order body"}});
        std::string id = std::to_string(next_id++);
        std::string type = o["order_type"].is_string() ? o["order_type"].get<std::string>() : "";
        bool stop = type == "SL" || type == "SL-M";
        // Market orders complete at once, stops wait for their trigger, and the rest start with
        // the configured status.
        std::string status = type == "RL-M" ? "Complete" : stop ? "Trigger Pending" : opts.initial_status;
        std::string reason;
        // A stop without a positive trigger is still entered in the book, as Rejected. The answer
        // to the placement reports success all the same, so callers learn of the rejection from
        // the order book.
        if (stop && !(o["sl_price"].is_number() && o["sl_price"].get<double>() > 0)) {
          status = "Rejected";
          reason = "Trigger price is required for stop orders";
        }
        // Applied after the normal choice of status so that an injected outcome overrides it.
        if (fault && fault->fault == Fault::Reject) {
          status = "Rejected";
          reason = fault->message.empty() ? "RMS: margin exceeds" : fault->message;
        }
        if (fault && fault->fault == Fault::Fail) {
          status = "failed";
          reason = fault->message.empty() ? "Exchange connectivity failure" : fault->message;
        }
        json entry = {{"rms_order_id", id},
                      {"order_status", status},
                      {"error_reason", reason},
                      {"order_type", type},
                      {"exchange", o["exchange"]},
                      {"symbol", o["symbol"]},
                      {"buy_sell", o["buy_sell"]},
                      {"product", o["product"]},
                      {"qty", o["qty"]},
                      {"limit_price", o["limit_price"]},
                      {"sl_price", o["sl_price"]},
                      {"source_ip", source_ip},
                      {"instrument", instrument_of(o)},
                      {"filled_qty", 0}};
        if (status == "Complete") {
          auto pit = prices.find(entry["instrument"].get<std::string>());
          entry["filled_qty"] = entry["qty"];
          // Fills at the last price set for the instrument or, when none is known, at the order's
          // own limit price.
          entry["avg_price"] = pit != prices.end() ? pit->second : number(entry["limit_price"]);
        }
        // A lost order is answered with an id as if placed, but does not appear in any book.
        if (!(fault && fault->fault == Fault::Lose)) {
          if (listing_delay) listed_from[id] = listing_now() + listing_delay();
          book(token).push_back(entry);
          // Matches the stored copy, since changes to entry would no longer reach the book. A
          // limit order that the current price already crosses is therefore filled before the
          // answer goes out.
          match(book(token).back());
        }
        return json_answer(200, {{"statusCode", 0},
                                 {"message", "Order placed"},
                                 {"data", {{"rms_order_id", id}, {"acOrdStatus", "open"}}}});
      }
      case Endpoint::OrderBook:
        return json_answer(200, {{"statusCode", 0}, {"message", "success"}, {"data", listed_book(token)}});
      case Endpoint::Cancel:
      case Endpoint::Modify: {
        const std::string& exchange = seg[3];
        const std::string& id = seg[4];
        // Searches the full book, so an order can be cancelled or modified before its listing
        // delay has run out.
        json* o = find_order(token, id);
        if (!o || !same_exchange((*o).value("exchange", ""), exchange))
          return json_answer(200, {{"statusCode", 1}, {"message", "Order not found"}});
        std::string status = (*o).value("order_status", "");
        if (!is_open_status(status)) return json_answer(200, {{"statusCode", 1}, {"message", "Order is " + status}});
        // The new status is not an open one, so a second cancel is refused with "Order is
        // CANCELLED". Any filled quantity is kept and still counts in the position.
        if (ep == Endpoint::Cancel) {
          (*o)["order_status"] = "CANCELLED";
          return json_answer(
              200,
              {{"statusCode", 0}, {"message", "Order cancelled"}, {"data", {{"rms_order_id", (*o)["rms_order_id"]}}}});
        }
        json m = json::parse(body, nullptr, false);
        if (!m.is_object() || !m.contains("qty") || !m.contains("limit_price"))
          return json_answer(400, {{"statusCode", 400}, {"message", "Invalid modify body"}});
        try {
          // Other JSON types throw here and end in the 400 below.
          auto num = [](const json& v) { return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>(); };
          (*o)["qty"] = static_cast<long long>(num(m["qty"]));
          (*o)["limit_price"] = num(m["limit_price"]);
          // A new limit may already be crossed: raising a buy from 100 to 101 with the price at
          // 100.5 fills it at 100.5 right away.
          match(*o);
        } catch (const std::exception&) {
          return json_answer(400, {{"statusCode", 400}, {"message", "Invalid modify body"}});
        }
        return json_answer(
            200,
            {{"statusCode", 0}, {"message", "Order modified"}, {"data", {{"rms_order_id", (*o)["rms_order_id"]}}}});
      }
      default:
        break;
    }
    return json_answer(500, {{"statusCode", 500}, {"message", "unreachable"}});
  }

  Answer handle_control(const std::string& method, const std::string& target, const std::string& body) {
    std::string path = target.substr(0, target.find('?'));
    // An empty body becomes an empty object, so a missing required field is reported through the
    // catch below as a 400 with the exception's text.
    json j = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (j.is_discarded()) return json_answer(400, {{"error", "bad json"}});
    try {
      if (method == "POST" && path == "/_control/fault") {
        static const std::map<std::string, Endpoint> eps = {
            {"any", Endpoint::Any},       {"scrip", Endpoint::Scrip},
            {"place", Endpoint::Place},   {"orderbook", Endpoint::OrderBook},
            {"cancel", Endpoint::Cancel}, {"modify", Endpoint::Modify}};
        static const std::map<std::string, Fault> fs = {
            {"refuse", Fault::Refuse},       {"http_error", Fault::HttpError},
            {"timeout", Fault::Timeout},     {"429", Fault::RateLimit},
            {"malformed", Fault::Malformed}, {"drop", Fault::Drop},
            {"lose", Fault::Lose},           {"reject", Fault::Reject},
            {"fail", Fault::Fail},           {"lose_answer", Fault::LoseAnswer}};
        FaultSpec f;
        // An unknown fault name throws from at before anything is queued, and so does an unknown
        // endpoint name below.
        f.fault = fs.at(j.at("fault").get<std::string>());
        f.count = j.value("count", 1);
        f.skip = j.value("skip", 0);
        f.http_status = j.value("status", 500);
        f.stall = std::chrono::milliseconds(j.value("stall_ms", 15000));
        f.message = j.value("message", "");
        std::lock_guard lk(mu);
        faults.emplace_back(eps.at(j.value("endpoint", "any")), f);
        return json_answer(200, {{"ok", true}});
      }
      if (method == "POST" && path == "/_control/clear") {
        std::lock_guard lk(mu);
        faults.clear();
        log.clear();
        return json_answer(200, {{"ok", true}});
      }
      if (method == "POST" && path == "/_control/reset") {
        std::lock_guard lk(mu);
        faults.clear();
        log.clear();
        instruments.clear();
        books.clear();
        prices.clear();
        // Ids restart, so the first order placed after a reset is 1000001 again.
        next_id = 1000001;
        return json_answer(200, {{"ok", true}});
      }
      if (method == "POST" && path == "/_control/instrument") {
        std::lock_guard lk(mu);
        instruments[std::to_string(j.at("exchangeId").get<int>()) + "/" + j.at("token").get<std::string>()] =
            j.at("fullName").get<std::string>();
        return json_answer(200, {{"ok", true}});
      }
      if (method == "POST" && path == "/_control/status") {
        std::lock_guard lk(mu);
        json* o = find_order(j.at("token").get<std::string>(), j.at("rms_order_id").get<std::string>());
        if (!o) return json_answer(404, {{"ok", false}});
        apply_status(*o, j.at("status"), j.value("reason", ""));
        return json_answer(200, {{"ok", true}});
      }
      if (method == "POST" && path == "/_control/price") {
        std::lock_guard lk(mu);
        set_price_locked(j.at("instrument").get<std::string>(), j.at("price").get<double>());
        return json_answer(200, {{"ok", true}});
      }
      if (method == "GET" && path == "/_control/position") {
        std::lock_guard lk(mu);
        return json_answer(
            200, {{"position", position_locked(query_param(target, "token"), query_param(target, "instrument"))}});
      }
      if (method == "GET" && path == "/_control/requests") {
        std::lock_guard lk(mu);
        json a = json::array();
        for (const auto& r : log)
          a.push_back({{"method", r.method},
                       {"target", r.target},
                       {"source_ip", r.source_ip},
                       {"token", r.token},
                       {"content_type", r.content_type},
                       {"body", r.body}});
        return json_answer(200, a);
      }
      if (method == "GET" && path == "/_control/orders") {
        std::lock_guard lk(mu);
        // Shows the full book, including orders that the API's own listing still holds back.
        return json_answer(200, book(query_param(target, "token")));
      }
    } catch (const std::exception& e) {
      return json_answer(400, {{"error", e.what()}});
    }
    return json_answer(404, {{"error", "unknown control path"}});
  }

  void set_price_locked(const std::string& instrument, double price) {
    // Rounds before matching, so 100.03 is stored and compared as 100.05.
    prices[instrument] = on_tick(price);
    match_instrument(instrument);
  }

  // Adds up filled quantities only, buys positive and sells negative: 50 bought and 20 sold give
  // 30. Status plays no part, so fills of a cancelled order count.
  long long position_locked(const std::string& token, const std::string& instrument) const {
    auto it = books.find(token);
    if (it == books.end()) return 0;
    long long net = 0;
    for (const auto& o : it->second) {
      if (o.value("instrument", "") != instrument || !o.contains("filled_qty")) continue;
      long long q = static_cast<long long>(number(o["filled_qty"]));
      net += o.value("buy_sell", "") == "BUY" ? q : -q;
    }
    return net;
  }

  // Last: its serving threads use everything above.
  stand_in::HttpServer http;

  void serve(stand_in::Connection& c) {
    const std::string& source_ip = c.source_ip();
    beast::error_code ec;
    // Lives outside the loop because a read may take in the start of the next request, which the
    // next turn then needs.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::read(c, buf, req, ec);
      // Also the ordinary way out when the client closes the connection between requests.
      if (ec) return;
      std::string method(req.method_string());
      std::string target(req.target());
      std::string auth(req[http::field::authorization]);
      // Any other scheme leaves the token empty, which handle_api answers with 401.
      std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
      Answer a;
      if (target.rfind("/_control/", 0) == 0) {
        a = handle_control(method, target, req.body());
      } else {
        {
          // Logged before handling, so requests that meet a fault, a 401 or a 404 are recorded as
          // well. The inner scope frees mu, which handle_api locks again.
          std::lock_guard lk(mu);
          log.push_back({method, target, source_ip, token, std::string(req[http::field::content_type]), req.body()});
        }
        a = handle_api(method, target, token, req.body(), source_ip);
      }
      if (a.close_without_answer) {
        // mu is not held during the stall, so other connections can go on working with the books.
        if (a.stall.count() > 0) http.pause(a.stall);
        c.cut();
        return;
      }
      const stand_in::Fields fields = {{http::field::server, "broker-api-stand-in"},
                                       {http::field::content_type, "application/json"}};
      // The loop ends if the answer could not be written or the client did not ask to keep the
      // connection.
      if (!stand_in::write_answer(c, req.version(), a.status, fields, a.body, req.keep_alive()) || !req.keep_alive())
        break;
    }
    c.close_tls();
  }
};

// opts is declared first and so is already filled when http reads it; o has been moved from by
// then. http is built last, so the other members exist before its callback can run.
Server::Impl::Impl(Options o)
    : opts(std::move(o)),
      http({.who = "broker_api",
            .at = opts,
            .backlog = 1024,
            .accept_thread = "broker-accept",
            .serve_thread = "broker-serve",
            .workers = std::max(1, opts.threads),
            .receive_timeout = std::chrono::seconds(30)},
           [this](stand_in::Connection& c) { serve(c); }) {}

Server::Server(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Stops serving while Impl is still whole. stop may also have been called earlier, so it can run
// twice.
Server::~Server() { stop(); }

void Server::stop() { impl_->http.stop(); }

int Server::port() const { return impl_->http.port(); }
const std::string& Server::address() const { return impl_->opts.address; }
std::string Server::base_url() const { return impl_->http.base_url(); }

void Server::inject(Endpoint endpoint, FaultSpec fault) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.emplace_back(endpoint, std::move(fault));
}
void Server::reset() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->log.clear();
  impl_->instruments.clear();
  impl_->books.clear();
  impl_->prices.clear();
  impl_->next_id = 1000001;
  impl_->listing_delay = nullptr;
  // Ids start over above, so a time kept from before could hide a new order that gets the same id.
  impl_->listed_from.clear();
}
// Affects orders placed from now on; those already waiting keep their time, though it is then
// compared with the new clock. An empty delay lists new orders at once.
void Server::set_listing_delay(Delay delay, Now now) {
  std::lock_guard lk(impl_->mu);
  impl_->listing_delay = std::move(delay);
  impl_->listing_now = std::move(now);
}
void Server::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}
// Returns a copy made under the lock, so callers can look through it while requests keep arriving.
std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}
void Server::clear_requests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}
void Server::add_instrument(int exchange_id, const std::string& token, const std::string& full_name) {
  std::lock_guard lk(impl_->mu);
  impl_->instruments[std::to_string(exchange_id) + "/" + token] = full_name;
}
// Unlike book, this adds no entry for an unknown token, and it includes orders not yet listed.
nlohmann::json Server::order_book(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->books.find(token);
  return it == impl_->books.end() ? json::array() : it->second;
}
// Replaces the whole book without matching it; open orders in it are first compared with a price
// at the next set_price for their instrument.
void Server::set_order_book(const std::string& token, nlohmann::json orders) {
  std::lock_guard lk(impl_->mu);
  impl_->books[token] = std::move(orders);
}
void Server::set_price(const std::string& instrument_token, double price) {
  std::lock_guard lk(impl_->mu);
  impl_->set_price_locked(instrument_token, price);
}
long long Server::position(const std::string& token, const std::string& instrument_token) const {
  std::lock_guard lk(impl_->mu);
  return impl_->position_locked(token, instrument_token);
}
// Returns false and changes nothing when the token has no such order.
bool Server::set_status(const std::string& token, const std::string& rms_order_id, const std::string& status,
                        const std::string& reason) {
  std::lock_guard lk(impl_->mu);
  json* o = impl_->find_order(token, rms_order_id);
  if (!o) return false;
  Impl::apply_status(*o, status, reason);
  return true;
}

}  // namespace peers::broker_api
