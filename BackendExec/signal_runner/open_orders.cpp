// The resting broker orders of charting trades: re-priced at the live price, cancelled once
// stale, and the scheduler that chooses between the two.
#include <iostream>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace signal_runner {

using namespace detail;

namespace {

// Only an absent field throws; a stored null is returned like any other value. The reference
// points into d, so d must outlive it.
const Value& field(const Document& d, const char* f) {
  const Value* v = d.get(f);
  if (!v) throw std::invalid_argument(std::string("order record without ") + f);
  return *v;
}

// The record keeps the broker's answer and the order's details as JSON text. The result is a copy,
// since the parsed value ends with this call.
Document json_object(const Document& rec, const char* f) {
  const Value& v = field(rec, f);
  if (!v.is_string()) throw std::invalid_argument(std::string(f) + " of the order record is not text");
  Value parsed = core::py::json_loads(v.as_string());
  if (!parsed.is_document()) throw std::invalid_argument(std::string(f) + " of the order record is not a mapping");
  return parsed.as_document();
}

// The lenient counterpart of field: absent and stored null look the same to the caller.
Value opt(const Document& d, const char* f) {
  const Value* v = d.get(f);
  return v ? *v : Value();
}

// The broker's order id in the placement's answer; null when it has none.
Value order_id(const Document& response) {
  const Value* data = response.get("data");
  if (!data) return Value();
  // An answer of {"data": {}} passes this test and yields null, whereas data that is text, a list
  // or null throws.
  if (!data->is_document()) throw std::invalid_argument("data of the order's Response is not a mapping");
  return opt(data->as_document(), "rms_order_id");
}

// The StrategyType values that mark a record as a charting order. TradeResponse also holds other
// engines' orders, such as those of "Single", and this list keeps them from being re-priced or
// cancelled here.
core::Array charting_segments() {
  core::Array a;
  for (const char* s : {"Cash", "NSE_Option", "NSE_Future", "BSE_Option", "BSE_Future", "MCX_Option", "MCX_Future"})
    a.push_back(Value(s));
  return a;
}

}  // namespace

Document open_charting_orders_of_today(const std::string& username) {
  core::clock::IndiaTime now = core::clock::india_now();
  std::string day = core::clock::format(now, "%Y.%m.%d");
  // DateTime is text, so the range compares strings. That follows time order only because the
  // format is fixed in width and runs from year to second; the day is India's, and both ends are
  // included.
  Document f{{"Order", "Open"},
             {"DateTime", Document{{"$gte", day + " 00:00:00"}, {"$lte", day + " 23:59:59"}}},
             {"StrategyType", Document{{"$in", charting_segments()}}}};
  // An empty username leaves the filter open to all users, which is how the scheduler calls it.
  if (!username.empty()) f.set("Username", Value(Document{{"$eq", Value(username)}}));
  return f;
}

// Re-prices the first open charting order the query returns for the user. The result is false when
// there is none and null once a request has been routed; a broker other than BAJAJ throws, but
// only after an order was found.
Value modify(const Db& db, Redis& r, const std::string& Username) {
  auto [sessid, bname, user_id, secret_key, ip] = Broradisdata(r, Username);
  auto recs = db.collection("TradeResponse").find(open_charting_orders_of_today(Username));
  if (recs.empty()) return Value(false);
  const Document& rec = recs.front();
  Document response = json_object(rec, "Response");
  Document detail = json_object(rec, "Orderdetail");
  const Value& token = field(rec, "Token");
  const Value& strategy = field(rec, "StrategyType");
  const Value& execution = field(rec, "Execution");
  const Value& report_id = field(rec, "Reportid");
  std::string current_t = core::clock::now_datetime_text();
  if (!is_text(bname, "BAJAJ"))
    throw std::runtime_error("modify: no broker session of BAJAJ for " + Username + " (broker '" +
                             core::py::str(bname) + "')");
  // The recorded limit is the starting value, so it stands whenever no usable live price replaces
  // it.
  Value price = opt(detail, "limit_price");
  // The record holds the token as text, but LivePrice is keyed by integer: "26000" has to become
  // 26000 to find its document.
  auto live = db.collection("LivePrice").find_one(Document{{"_id", int_value(as_int(token))}});
  // A live-price document without a price above 0 leaves the order's own limit.
  if (live) {
    const Value* p = live->get("Price");
    if (p && p->is_number() && p->number() > 0) price = *p;
  }
  // The live price goes in unadjusted; the move towards a fill happens beyond this call. With a
  // live price of 200, a BUY order reaches the broker at 203, which is 1.5 % higher.
  order_router::RouteModify(db, bname, user_id, sessid, order_id(response), secret_key, ip, opt(detail, "qty"),
                            opt(detail, "product"), opt(detail, "order_type"), price, Value(current_t), token,
                            Value(Username), opt(detail, "symbol"), opt(detail, "exchange"), opt(detail, "buy_sell"),
                            report_id, strategy, execution);
  return Value();
}

// Sends a cancel for each of the user's open charting orders of today, unlike modify, which
// handles one. It returns false when there are none and null otherwise, even if every record was
// skipped.
Value cancel_order(const Db& db, Redis& r, const std::string& Username) {
  auto [sessid, bname, user_id, secret_key, ip] = Broradisdata(r, Username);
  auto recs = db.collection("TradeResponse").find(open_charting_orders_of_today(Username));
  if (recs.empty()) return Value(false);
  for (const Document& rec : recs) {
    std::string current_t = core::clock::now_datetime_text();
    Document response = json_object(rec, "Response");
    Document detail = json_object(rec, "Orderdetail");
    Value token = opt(rec, "Token");
    const Value& report_id = field(rec, "Reportid");
    const Value& strategy = field(rec, "StrategyType");
    const Value& execution = field(rec, "Execution");
    Value symbol = rec.get("Symbol") ? rec.at("Symbol") : Value("");
    std::string rec_id = core::py::str(opt(rec, "_id"));
    // Tested inside the loop so that each order left standing gets its own log line. Here an
    // unknown broker is skipped, where modify throws.
    if (!is_text(bname, "BAJAJ")) {
      std::cout << "[cancel_order] Unknown broker: " << core::py::str(bname) << ", skipping trade " << rec_id
                << std::endl;
      continue;
    }
    Value id = order_id(response);
    // Without the broker's order id there is nothing to name in the request, so the record is
    // logged and the remaining ones still get their turn.
    if (id.is_null() || (id.is_string() && id.as_string().empty())) {
      std::cout << "[cancel_order] Orderid missing for trade " << rec_id << ", skipping" << std::endl;
      continue;
    }
    order_router::RouteCancel(bname, user_id, sessid, id, Value(current_t), secret_key, Value(""),
                              opt(detail, "exchange"), symbol, token, ip, report_id, strategy, execution);
  }
  return Value();
}

void trade_scheduler_pass(const Db& db, Redis& r) {
  auto coll = db.collection("TradeResponse");
  auto trades = coll.find(open_charting_orders_of_today(""));
  for (const Document& rec : trades) {
    const Value& user = field(rec, "Username");
    const Value& when = field(rec, "DateTime");
    // Both values are read as strings below, so their type is settled first.
    if (!user.is_string() || !when.is_string())
      throw std::invalid_argument("order record's Username or DateTime is not text");
    // The stored text is India time without a zone; it is converted to an absolute time before the
    // age is taken.
    auto placed = core::clock::from_india(core::clock::parse(when.as_string(), "%Y.%m.%d %H:%M:%S"));
    std::chrono::duration<double> age = core::clock::now() - placed;
    // An order aged 59 s is still re-priced; at exactly 60 s it is cancelled.
    if (age.count() < 60) modify(db, r, user.as_string());
    else cancel_order(db, r, user.as_string());
  }
}

void trade_scheduler(Db db, Redis& r) {
  // Shutdown is checked between passes only, so a pass that has begun runs to its end.
  while (!core::proc::Shutdown::requested()) {
    trade_scheduler_pass(db, r);
    // With passes about 15 s apart, an order first seen at 5 s is re-priced at roughly 5, 20, 35
    // and 50 s and cancelled near 65 s.
    core::proc::Shutdown::wait_for(std::chrono::seconds(15));
  }
}

}  // namespace signal_runner
