/*
 * Places, modifies and cancels broker orders over HTTPS and keeps their records in the
 * TradeResponse collection. A placement looks up the instrument's full name, sends a JSON order,
 * writes a record and then reads the order book for the order's status. An order whose answer was
 * lost stays recorded as "Unknown" until SettleUnknown finds it in the order book or is told to
 * conclude. Cancelling and modifying find an order's record through the broker id inside its
 * stored Response, so the JSON shape of that field matters throughout. The database handles, the
 * instrument name cache and the kept order book reads are shared by concurrent calls. Callers
 * reach these functions through the table returned at the end.
 */
#include "BackendExec/Brokers/brokerage_adapter/brokerage_adapter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/clock/clock.h"
#include "core/http/http.h"
#include "core/http/percent.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace brokerage {
namespace {

using core::Document;
using core::Value;

// ---- settings and shared state ----------------------------------------------------------------

std::string order_host() { return store_links::setting("BAJAJ_ORDER_HOST", "orders.bajaj-broker.invalid"); }
std::string scrip_host() { return store_links::setting("BAJAJ_SCRIP_HOST", "scrip.bajaj-broker.invalid"); }
std::string ca_file() { return store_links::setting("BAJAJ_CA_FILE", ""); }

// Timeout of each request built by broker_request. A placement can make three requests in a row
// (name lookup, order, order book), and place_kind may run a placement twice, so a caller can wait
// much longer than this.
constexpr std::chrono::seconds kLimit{10};

// The TradeResponse collection is held ready because nearly all of this code uses it; db is kept
// for CancelOrder, which also opens ChartingTradeReport.
struct State {
  core::mongo::Database db;
  core::mongo::Collection traderes;
};

// Set up on first use; a failure fails that call, and the next call tries again.
State& state() {
  // The language runs this initialisation once even when several threads arrive together. If it
  // throws, the static stays uninitialised, which is what lets the next call try again.
  static State s{store_links::Get_Mongo_Conn(), store_links::Get_Mongo_Conn().collection("TradeResponse")};
  return s;
}

// One whole line per write, so lines of concurrent calls do not mix.
void say(const std::string& line) {
  std::string l = line + "\n";
  fwrite(l.data(), 1, l.size(), stdout);
  // Flushed per line so that the log already holds a step when the process dies in the next one.
  fflush(stdout);
}

// ---- values -------------------------------------------------------------------------------

std::string text(const Value& v) { return core::py::str(v); }

// Doubles and texts go through the Python-like conversion, booleans become 1 or 0, and null,
// documents and arrays throw instead of turning into a silent zero quantity.
int64_t int_of(const Value& v) {
  if (v.is_integer()) return v.integer();
  if (v.is_double()) return core::py::to_int(v.as_double());
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_string()) return core::py::to_int(v.as_string());
  throw std::invalid_argument(std::string("not convertible to an integer: ") + v.type_name());
}

// Same rules as int_of: null, documents and arrays throw, so a missing price cannot pass as 0.0.
double double_of(const Value& v) {
  if (v.is_number()) return v.number();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_string()) return core::py::to_float(v.as_string());
  throw std::invalid_argument(std::string("not convertible to a number: ") + v.type_name());
}

// Equality of decoded answer values: numbers by value (7 == 7.0), texts by characters, a number
// never equal to a text.
bool same(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Two integers are compared as integers: as doubles, large ids such as 9007199254740992 and
    // 9007199254740993 would round to the same number and count as equal.
    if (a.is_integer() && b.is_integer()) return a.integer() == b.integer();
    return a.number() == b.number();
  }
  return a == b;
}

// Empty documents and arrays are not falsy here, unlike in Python; place_order tests for them
// itself when it looks at the lookup's data.
bool falsy(const Value& v) {
  return v.is_null() || (v.is_string() && v.as_string().empty()) || (v.is_number() && v.number() == 0) ||
         (v.is_bool() && !v.as_bool());
}

// Success in the broker's own terms, apart from the HTTP status. A missing statusCode, or the text
// "0", counts as failure.
bool status_ok(const Value& answer) {
  if (!answer.is_document()) return false;
  const Value* c = answer.as_document().get("statusCode");
  return c && c->is_number() && c->number() == 0;
}

// Never throws for a missing message: an answer that is not an object, or has none, gives the text
// "None" for the log line.
std::string message_of(const Value& answer) {
  const Value* m = answer.is_document() ? answer.as_document().get("message") : nullptr;
  return m ? text(*m) : "None";
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, and bytes above 127 are
  // negative where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A value that goes into a URL path or query.
using core::http::percent_encode;

// A value that goes into a regular expression, matched literally.
std::string regex_literal(const std::string& s) {
  // Each ASCII character other than a letter or digit gets a backslash, so "A-1.5" becomes
  // "A\-1\.5". Bytes from 0x80 up are copied unescaped, since a backslash inside a UTF-8 sequence
  // would break the character.
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80 && !std::isalnum(c)) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

// Returns a reference into SessId, so the value must outlive its use. modifyorder also calls this
// just for the check.
const std::string& token_of(const Value& SessId) {
  if (!SessId.is_string()) throw std::invalid_argument("the session token is not text");
  return SessId.as_string();
}

// Common base of the broker requests; callers add a body or further headers. Throws when the
// session token is not text, before anything is sent. A null or empty IPaddress leaves source_ip
// empty, which the instrument lookup uses to go out from the default address.
core::http::Request broker_request(std::string method, const std::string& host, const std::string& path,
                                   const Value& SessId, const Value& IPaddress) {
  core::http::Request r;
  r.method = std::move(method);
  r.url = "https://" + host + path;
  r.headers = {{"Authorization", "Bearer " + token_of(SessId)}};
  r.source_ip = IPaddress.is_null() ? "" : text(IPaddress);
  r.timeout = kLimit;
  r.ca_file = ca_file();
  r.keep_alive = true;  // an order's lookup, placement and status reuse one connection per address
  return r;
}

// The looked-up full names of instruments, for the India trading day they were found on: a
// contract's name does not change within a day, and the lookup is a round trip before every order.
class InstrumentNames {
 public:
  // Returns a copy, so the caller holds nothing inside the map once the lock is released and
  // another thread may clear it.
  std::optional<Value> find(const std::string& key) {
    std::lock_guard lk(mu_);
    roll();
    auto it = names_.find(key);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, Value name) {
    std::lock_guard lk(mu_);
    roll();
    // Two threads can miss the same key and both ask the broker, because the lock is not held
    // during the request. The later answer simply replaces the earlier one.
    names_.insert_or_assign(key, std::move(name));
  }

 private:
  // The caller must hold mu_. Both find and keep run this first, so a name kept yesterday is
  // dropped at the first use today, before it can be returned. On the very first call day_ is
  // empty and differs from any date, which sets it.
  void roll() {
    std::string today = core::clock::now_iso_day_text();
    if (today != day_) {
      names_.clear();
      day_ = std::move(today);
    }
  }
  // Guards day_ and names_ together; the names are valid only for the day stored beside them.
  std::mutex mu_;
  std::string day_;
  std::map<std::string, Value> names_;
};

InstrumentNames& instrument_names() {
  static InstrumentNames names;
  return names;
}

// The broker's order id kept in an order record's stored answer (data.rms_order_id).
std::optional<Value> stored_order_id(const Document& record, bool strict) {
  // strict decides what an unreadable record does: true throws, false treats it as having no id.
  // It covers a Response that is not text, not JSON or not an object. A readable object without
  // data or rms_order_id gives nullopt in both modes.
  const Value* resp = record.get("Response");
  if (!resp || !resp->is_string()) {
    if (strict) throw std::invalid_argument("stored Response is not text");
    return std::nullopt;
  }
  Value parsed;
  try {
    parsed = core::py::json_loads(resp->as_string());
  } catch (const core::py::Error&) {
    if (strict) throw;
    return std::nullopt;
  }
  if (!parsed.is_document()) {
    if (strict) throw std::invalid_argument("stored Response is not a JSON object");
    return std::nullopt;
  }
  const Value* data = parsed.as_document().get("data");
  if (!data || !data->is_document()) return std::nullopt;
  const Value* id = data->as_document().get("rms_order_id");
  if (!id) return std::nullopt;
  return *id;
}

// The first record of the filter whose stored order id equals order_id exactly. The regular
// expression only narrows the search (the id taken literally); the parsed id decides.
std::optional<Document> record_of_order(const core::mongo::Collection& coll, Document filter, const Value& order_id,
                                        bool strict) {
  // An id of another type, such as null or a document, can match no record, so the database is not
  // asked.
  if (!order_id.is_string() && !order_id.is_number()) return std::nullopt;
  // The expression is not anchored, so searching for 123 also fetches a record whose Response
  // contains 91234. The comparison with the parsed id below drops it.
  filter.append("Response", Document{{"$regex", Value(regex_literal(text(order_id)))}});
  for (auto& rec : coll.find(filter)) {
    // In strict mode one unreadable record among the candidates throws and ends the search, even
    // if a later one would match. Text "123" and number 123 are different ids here, so order_id
    // must have the type the broker sent.
    auto id = stored_order_id(rec, strict);
    if (id && same(*id, order_id)) return rec;
  }
  return std::nullopt;
}

// The record of an order the broker may hold is what later settles and books it: a failed write
// is tried again (twice, after a short pause) with the same _id, so that one failed write never
// leaves a taken order without its record, and a write that did land is not doubled.
Value keep_order_record(const core::mongo::Collection& coll, Document rec) {
  // The id is chosen here and not left to the insert, because a retry can only look for its own
  // earlier write if it knows the _id beforehand.
  if (!rec.contains("_id")) {
    Document with_id;
    with_id.append("_id", Value(core::ObjectId::generate()));
    // The values are moved out of rec, which is then replaced as a whole. _id comes first in the
    // new document.
    for (auto& [k, v] : rec) with_id.append(k, std::move(v));
    rec = std::move(with_id);
  }
  const Value id = rec.at("_id");
  for (int attempt = 1;; ++attempt) {
    try {
      // The earlier insert may have landed although it reported a failure. Finding the _id means
      // the work is done, and a second insert would fail on the duplicate key.
      if (attempt > 1 && coll.find_one(Document{{"_id", id}})) return id;
      coll.insert_one(rec);
      return id;
    } catch (const std::exception&) {
      // The third failure goes to the caller, after two pauses of 20 ms.
      if (attempt == 3) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// body_text is stored exactly as sent, since SettleUnknown parses Orderdetail again to recognise
// the order in the book. OrderIntent is present only when the caller gave an intent.
Document order_record(const PlaceArgs& a, const std::string& body_text, const std::string& order,
                      const std::string& response, const Value& reason) {
  Document rec{{"User_Id", a.User_Id},
               {"Token", a.Token},
               {"Symbol", a.TSymbol},
               {"Orderdetail", Value(body_text)},
               {"DateTime", a.current_t},
               {"Username", a.Username},
               {"Response", Value(response)},
               {"StrategyType", a.ScalpType},
               {"TargetType", a.Targettype},
               {"Order", Value(order)},
               {"GroupN", a.GroupN},
               {"ExitTime", Value("")},
               {"ExitResponse", Value("")},
               {"Execution", a.Execution},
               {"Reason", reason},
               {"Reportid", a.Reportid}};
  if (!a.Intent.is_null()) rec.append("OrderIntent", a.Intent);
  return rec;
}

// The order record of one placement. An engine's intent's order has its record written before
// the request leaves ("Unknown", no answer yet), so that a process killed while the request is on
// its way leaves a record to settle by the order book; the answer then completes that record.
// Any other placement writes its record once, after the answer.
class PlacementRecord {
 public:
  // Keeps references to all three arguments, so they must outlive this object; in place_order they
  // are the shared state, the caller's arguments and a local declared before it.
  PlacementRecord(const core::mongo::Collection& coll, const PlaceArgs& a, const std::string& body_text)
      : coll_(coll), a_(a), body_(body_text) {
    // If this write fails three times the constructor throws, and the placement ends before its
    // request is sent.
    if (!a.Intent.is_null()) early_ = keep_order_record(coll_, order_record(a_, body_, "Unknown", "", Value("")));
  }
  // kept: tried again after a failure (the record of an order the broker may hold).
  void write(const std::string& order, const std::string& response, const Value& reason, bool kept) {
    // Without an early record this inserts a new one. An unkept insert is tried once, and its
    // failure goes to the caller.
    if (!early_) {
      if (kept) keep_order_record(coll_, order_record(a_, body_, order, response, reason));
      else coll_.insert_one(order_record(a_, body_, order, response, reason));
      return;
    }
    // Only the three fields that depend on the answer change; the rest was already right when the
    // early record was written. Setting the same values twice does no harm, so a retry needs no
    // check for an earlier success.
    const Document set{{"Response", Value(response)}, {"Order", Value(order)}, {"Reason", reason}};
    for (int attempt = 1;; ++attempt) {
      try {
        coll_.update_one(Document{{"_id", *early_}}, Document{{"$set", set}});
        return;
      } catch (const std::exception&) {
        // A record left "Unknown" is settled by the order book later.
        if (!kept || attempt == 3) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  // Nothing was sent after all: the early record says so.
  void not_sent(const std::string& why) {
    // Without an early record nothing was written, and nothing is written now. With one, the
    // record must leave "Unknown", or it would later be looked for in the order book although it
    // was never sent.
    if (early_) write("Error", "", Value(why), false);
  }

 private:
  const core::mongo::Collection& coll_;
  const PlaceArgs& a_;
  const std::string& body_;
  // The _id of the early record; empty means that write has to insert.
  std::optional<Value> early_;
};

// Raised to callers that get a bool when the outcome is unknown, since neither true nor false
// would be honest. place_order also throws it internally for an accepted order without an id, and
// catches it itself.
class AnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Broker status words come in mixed letter cases ("Complete", "Open - Pending", "CANCELLED").
enum class StatusClass { Open, Filled, Cancelled, Rejected, Unknown };
// Compares the whole lower-cased word, so "Open - Pending" is Open but an unlisted wording is
// Unknown. A value that is not text is Unknown too, and so is the empty status that OrderStatus
// returns when it learned nothing. Callers must treat Unknown as no information, not as a refusal.
StatusClass classify(const Value& status) {
  if (!status.is_string()) return StatusClass::Unknown;
  std::string s = lower(status.as_string());
  if (s == "complete" || s == "completed" || s == "filled" || s == "traded" || s == "executed")
    return StatusClass::Filled;
  if (s == "open" || s == "pending" || s == "open - pending" || s == "placed" || s == "trigger pending" ||
      s == "modified")
    return StatusClass::Open;
  if (s == "cancelled" || s == "canceled") return StatusClass::Cancelled;
  if (s == "rejected" || s == "failed") return StatusClass::Rejected;
  return StatusClass::Unknown;
}

// A placement's result as the retry sees it: a definite refusal may be retried; a final one
// (nothing sent, because the host lacks the source address) is not.
enum class Result { Placed, Refused, RefusedFinal, Unknown };

// RefusedFinal matters only to the retry in place_kind; outside it is a plain refusal.
Outcome outcome_of(Result r) {
  switch (r) {
    case Result::Placed:
      return Outcome::Placed;
    case Result::Unknown:
      return Outcome::Unknown;
    default:
      return Outcome::Refused;
  }
}

// Declared ahead because place_kind calls it, while its definition follows the public functions.
// Both blocks belong to the same unnamed namespace.
Result place_order(const PlaceArgs& a, std::string* lost_why);

// ---- order kinds --------------------------------------------------------------------------

using Kind = OrderKind;

Result place_kind(const OrderKindArgs& a, Kind k) {
  // Sets the order's side and, for the SLL kinds, the sign of the trigger offset.
  bool buy = k == Kind::Buy || k == Kind::BuyM || k == Kind::SlBuy || k == Kind::SllBuy;
  PlaceArgs p;
  switch (k) {
    case Kind::Buy:
    case Kind::Sell:
      p.prctyp = "RL";
      p.price = text(a.CPrice);
      p.TPrice = "";
      break;
    case Kind::BuyM:
    case Kind::SellM:
      p.prctyp = "RL-M";
      // These kinds use no limit price, so CPrice is not sent as one. For the SL kinds it becomes
      // the trigger instead.
      p.price = "0.0";
      p.TPrice = "";
      break;
    case Kind::SlBuy:
    case Kind::SlSell:
      p.prctyp = "SL-M";
      p.price = "0.0";
      p.TPrice = text(a.CPrice);
      break;
    case Kind::SllBuy:
    case Kind::SllSell:
      p.prctyp = "SL";
      p.price = text(a.CPrice);
      // Adding 0.2 in binary floating point can leave noise, as 0.1 + 0.2 gives
      // 0.30000000000000004. place_order rounds the trigger to two decimals, which removes it.
      p.TPrice = core::py::repr_float(double_of(a.CPrice) + (buy ? 0.2 : -0.2));
      break;
  }
  p.User_Id = a.User_Id;
  p.SessId = a.SessId;
  p.Exchange = a.Exchange;
  // Converted here so that an unusable quantity throws before the first request.
  p.qty = Value(int_of(a.Quantity));
  p.Token = text(a.Token);
  p.TSymbol = a.Sym;
  p.TType = buy ? "BUY" : "SELL";
  p.pCode = a.pCode;
  p.Username = a.Username;
  p.current_t = a.current_t;
  p.ScalpType = a.ScalpType;
  p.Targettype = a.Targettype;
  p.Secret_key = a.Secret_key;
  p.GroupN = a.GroupN;
  p.producttype = a.producttype;
  p.Execution = a.Execution;
  p.Reportid = a.Reportid;
  p.IPaddress = a.IPaddress;
  p.Intent = a.Intent;

  // Only the text "1" turns the second attempt off; another value, the number 1 included, leaves
  // it on.
  bool single = a.retrytrade.is_string() && a.retrytrade.as_string() == "1";
  // An exception from the first placement also ends the call without a second one.
  Result first = place_order(p, nullptr);
  // A second placement only where the broker said the first does not stand.
  if (single || first != Result::Refused) return first;
  // The second attempt sends the same arguments and writes a record of its own, so a twice refused
  // order leaves two records. Its result is final, whatever it is.
  return place_order(p, nullptr);
}

// For callers that can only take yes or no: an unknown outcome becomes an exception, because false
// would invite them to place the order again.
bool kind_bool(const OrderKindArgs& a, Kind k) {
  Result r = place_kind(a, k);
  if (r == Result::Unknown) throw AnswerError("order outcome unknown: its answer was lost");
  return r == Result::Placed;
}

// The order book as the last settle of a session read it. Settles read it at most once a
// kBookReadGap per session; a placement on the session makes the read stale, since the order it
// sent may be the one a settle looks for.
class BookReads {
 public:
  // The book's entries, read now or taken from a read of the last kBookReadGap; nullopt when the
  // book cannot be read.
  std::optional<core::Array> get(const SettleArgs& a) {
    // The two parts are joined by a newline so that different pairs do not run together: "1" with
    // "23" and "12" with "3" would otherwise both give "123".
    const std::string key = text(a.User_Id) + "\n" + text(a.SessId);
    // Taken before the request, so the age of a read counts from before the broker answered and is
    // never understated.
    const auto now = core::clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = reads_.find(key);
      // The entries are copied out while the lock is held, as another thread may replace or clear
      // them right after.
      if (it != reads_.end() && it->second.fresh && now - it->second.at < kBookReadGap) return it->second.entries;
    }
    // Read without the lock, so that a slow broker does not hold up the settles of other sessions.
    // Two threads may therefore read the same book at once.
    auto entries = read(a);
    // A failed read is not kept, so the next settle asks again instead of waiting out the gap.
    if (!entries) return entries;
    std::lock_guard lock(mu_);
    if (reads_.size() > 4096) reads_.clear();  // sessions come and go; a read is only kept a second
    reads_[key] = Read{now, *entries, true};
    return entries;
  }
  void placed(const Value& User_Id, const Value& SessId) {
    std::lock_guard lock(mu_);
    auto it = reads_.find(text(User_Id) + "\n" + text(SessId));
    // The entry is marked and not erased; the next kept read overwrites it. A session without a
    // kept read needs no mark.
    if (it != reads_.end()) it->second.fresh = false;
  }

 private:
  // Turns HTTP errors, refusals and malformed answers into nullopt. An empty list is returned as
  // an empty array, and the difference matters: it means the order is not listed, while nullopt
  // means nobody could look.
  static std::optional<core::Array> read(const SettleArgs& a) {
    try {
      auto rs =
          core::http::perform(broker_request("GET", order_host(), "/api/reports/orderbook", a.SessId, a.IPaddress));
      if (rs.status != 200) return std::nullopt;
      Value answer = core::py::json_loads(rs.body);
      if (!status_ok(answer)) return std::nullopt;
      const Value* d = answer.as_document().get("data");
      if (!d || !d->is_array()) return std::nullopt;
      return d->as_array();
    } catch (const std::exception& e) {
      say(std::string("Order book not read, order outcome still unknown: ") + e.what());
      return std::nullopt;
    }
  }

  struct Read {
    core::clock::TimePoint at;
    core::Array entries;
    // Cleared by placed; a read that is not fresh is ignored whatever its age.
    bool fresh = true;
  };
  std::mutex mu_;  // guards reads_
  std::map<std::string, Read> reads_;
};

BookReads& book_reads() {
  static BookReads r;
  return r;
}

// Decides whether a cancelled order ever stood. A missing or null filled_qty counts as no fill.
bool nothing_filled(const Document& entry) {
  const Value* q = entry.get("filled_qty");
  if (!q || q->is_null()) return true;
  try {
    return int_of(*q) == 0;
  } catch (const std::exception&) {
    return false;  // a fill nobody can read may be a fill
  }
}

}  // namespace

// ---- placement ------------------------------------------------------------------------------

bool PlaceOrder(const PlaceArgs& a) {
  std::string why;
  Result r = place_order(a, &why);
  if (r == Result::Unknown) throw AnswerError("order outcome unknown: " + why);
  return r == Result::Placed;
}

// Like PlaceOrder, this places at most once, but an unknown outcome is returned as a value instead
// of thrown. PlaceKind below may place a second time after a refusal.
Outcome PlaceOrderOutcome(const PlaceArgs& a) { return outcome_of(place_order(a, nullptr)); }

Outcome PlaceKind(const OrderKindArgs& a, OrderKind kind) { return outcome_of(place_kind(a, kind)); }

namespace {

// Returns a Result once the broker answered or the request may have reached it. Throws when the
// name lookup fails, when an argument cannot be converted, when a needed record cannot be written,
// or when the connection failed with nothing sent. lost_why may be null; it is filled only for
// Result::Unknown.
Result place_order(const PlaceArgs& a, std::string* lost_why) {
  State& st = state();
  const std::string exchange_in = a.Exchange.is_string() ? a.Exchange.as_string() : text(a.Exchange);
  std::string exchange = exchange_in;
  int exchange_id = 0;
  // "NFO" is sent as "NSEFO" with lookup id 1, "BFO" keeps its name with id 4, and any other
  // exchange passes unchanged with id 0. The product choice below tests the translated name.
  if (exchange_in == "NFO") {
    exchange = "NSEFO";
    exchange_id = 1;
  } else if (exchange_in == "BFO") {
    exchange_id = 4;
  }

  // Instrument lookup, from the machine's default address.
  auto lookup = broker_request("GET", scrip_host(),
                               "/api/internal/Scrip/scripInfo?exchangeId=" + std::to_string(exchange_id) +
                                   "&token=" + percent_encode(text(a.Token)),
                               a.SessId, Value(""));
  // The caller's symbol stands whenever the lookup is refused or returns no data.
  Value symbol = a.TSymbol;
  // Only a found name is kept: an instrument the broker did not know may be listed later today.
  const std::string& name_key = lookup.url;
  if (auto known = instrument_names().find(name_key)) {
    symbol = *known;
    say("Full Name: " + text(symbol));
  } else {
    // A network error or unreadable JSON is not caught here: it ends the placement before any
    // record is written or order sent.
    auto lr = core::http::perform(lookup);
    if (lr.status == 200) {
      Value j = core::py::json_loads(lr.body);
      if (status_ok(j)) {
        const Value* data = j.as_document().get("data");
        bool present = data && !falsy(*data) && !(data->is_document() && data->as_document().empty()) &&
                       !(data->is_array() && data->as_array().empty());
        if (present) {
          const Value* full = data->is_document() ? data->as_document().get("fullName") : nullptr;
          symbol = full ? *full : Value("");
          say("Full Name: " + text(symbol));
          instrument_names().keep(name_key, symbol);
        }
      }
    }
  }

  std::string ptype = a.producttype.is_string() ? a.producttype.as_string() : "";
  std::string product = "D";
  if (ptype == "Intraday") {
    if (exchange == "NSEFO" || exchange == "MCX" || exchange == "CDS" || exchange == "BFO") product = "N";
    else if (exchange == "NSE") product = "I";
  }
  // Only RL-M is recorded as "Close" at once. SL-M also has no limit price but waits for its
  // trigger, so its record starts as "Open" like that of a limit order.
  const bool market = a.prctyp.is_string() && a.prctyp.as_string() == "RL-M";
  const std::string state_text = market ? "Close" : "Open";

  // Stop orders carry their trigger; orders without one send 0.0.
  double sl_price = 0.0;
  if (!(a.TPrice.is_string() && a.TPrice.as_string().empty()) && !a.TPrice.is_null())
    sl_price = core::py::round(double_of(a.TPrice), 2);

  // SettleUnknown later compares seven of these members with the order book, numbers by value and
  // texts exactly. Changing the type or form of one of them, such as sending qty as text, would
  // stop lost orders from being recognised.
  Document body{{"exchange", Value(exchange)},
                {"symbol", symbol},
                {"order_type", a.prctyp},
                {"buy_sell", a.TType},
                {"product", Value(product)},
                {"qty", Value(int_of(a.qty))},
                {"limit_price", Value(double_of(a.price))},
                {"sl_price", Value(sl_price)},
                {"disc_qty", Value(int32_t{0})},
                {"validity", Value("DAY")},
                {"order_tag", Value("Quorvanta")},
                {"mpp", Value(5.0)}};
  // One string is sent, logged and stored, so that the record shows exactly what the broker
  // received.
  const std::string body_text = core::py::json_dumps(Value(body));
  say(body_text);

  auto rq = broker_request("POST", order_host(), "/api/orders/regular", a.SessId, a.IPaddress);
  rq.body = body_text;
  // Built before the request leaves, since for an order with an intent this writes the early
  // record.
  PlacementRecord record(st.traderes, a, body_text);
  // A book read kept for this session cannot list the order about to be sent, so it is marked
  // stale.
  book_reads().placed(a.User_Id, a.SessId);
  // The broker may hold an order whose answer never came: an "Unknown" record, settled later by
  // the order book, never placed again blindly.
  auto unknown = [&](const std::string& body, const std::string& why) {
    record.write("Unknown", body, Value(why), true);
    say("Order outcome unknown: " + why);
    if (lost_why) *lost_why = why;
    return Result::Unknown;
  };
  core::http::Response rs;
  try {
    rs = core::http::perform(rq);
  } catch (const core::http::Error& e) {
    if (e.kind() == core::http::ErrorKind::Bind || e.kind() == core::http::ErrorKind::InvalidRequest) {
      // Nothing left the machine: the host does not hold the user's address. A refusal, so the
      // script is discontinued rather than retried on every pass.
      std::string why = "source address " + text(a.IPaddress) + " cannot be used on this host: nothing sent";
      say("Order not sent: " + why);
      record.write("Error", "", Value(why), false);
      return Result::RefusedFinal;
    }
    // No connection came about, so the early record, if there is one, is closed as "Error". The
    // exception goes on to the caller, and place_kind does not retry.
    if (e.nothing_sent()) {
      record.not_sent(std::string("not sent: ") + e.what());
      throw;
    }
    // For any other failure the request may have reached the broker, so the order must not be
    // called refused.
    return unknown("", std::string("no answer: ") + e.what());
  }
  say("Status Code: " + std::to_string(rs.status));
  // A server error can come after the order was already passed on, so it is no proof of a refusal.
  if (rs.status >= 500) return unknown(rs.body, "HTTP " + std::to_string(rs.status));
  if (rs.status != 200) {
    // The broker answered and did not take the order.
    say("nooo");
    record.write("Error", rs.body, Value(""), false);
    return Result::Refused;
  }

  Value answer;
  // Stays empty when statusCode is not 0, which leads to the refusal below.
  Value order_id("");
  try {
    answer = core::py::json_loads(rs.body);
    if (status_ok(answer)) {
      const Value* data = answer.as_document().get("data");
      const Value* id = data && data->is_document() ? data->as_document().get("rms_order_id") : nullptr;
      // The broker reported success, so the order may exist even though its id is missing. The
      // catch below turns this into Unknown, not into a refusal that would be retried.
      if (!id) throw AnswerError("broker answer without data.rms_order_id");
      order_id = *id;
    } else {
      say("Error message: " + message_of(answer));
    }
  } catch (const std::exception& e) {
    return unknown(rs.body, std::string("unreadable answer: ") + e.what());
  }

  // Reached with an empty id after a refusal in the answer's own fields, or with an id of "" or 0
  // in an answer that reported success.
  if (falsy(order_id)) {
    record.write("Error", rs.body, Value(""), false);
    return Result::Refused;
  }

  StatusPair sr;
  try {
    // The broker may accept an order and reject it moments later, so acceptance alone does not
    // make it placed.
    sr = OrderStatus(a.User_Id, a.SessId, order_id, a.IPaddress);
  } catch (const std::exception& e) {
    // The broker took the order; its status is not known yet, as for a failed lookup.
    sr = {Value(""), Value(std::string("Order status unknown: ") + e.what())};
  }
  // Only a definite rejection undoes the placement. An empty status, from a failed lookup or an
  // order not listed yet, counts as placed, because a false refusal would lead to a second order.
  if (classify(sr.first) == StatusClass::Rejected) {
    record.write("Error", rs.body, sr.second, false);
    return Result::Refused;
  }
  // kept is true here: the broker holds the order, so its record is worth the retries.
  record.write(state_text, rs.body, sr.second, true);
  return Result::Placed;
}

}  // namespace

// These eight differ only in the kind. Each may place twice, as place_kind decides, and throws
// AnswerError when the outcome is unknown.
bool BrokerbuyM(const OrderKindArgs& a) { return kind_bool(a, Kind::BuyM); }
bool BrokersellM(const OrderKindArgs& a) { return kind_bool(a, Kind::SellM); }
bool Brokerbuy(const OrderKindArgs& a) { return kind_bool(a, Kind::Buy); }
bool Brokersell(const OrderKindArgs& a) { return kind_bool(a, Kind::Sell); }
bool Brokerslbuy(const OrderKindArgs& a) { return kind_bool(a, Kind::SlBuy); }
bool Brokerslsell(const OrderKindArgs& a) { return kind_bool(a, Kind::SlSell); }
bool Brokersllbuy(const OrderKindArgs& a) { return kind_bool(a, Kind::SllBuy); }
bool Brokersllsell(const OrderKindArgs& a) { return kind_bool(a, Kind::SllSell); }

// ---- settling a lost answer -------------------------------------------------------------------

Outcome SettleUnknown(const SettleArgs& a) {
  State& st = state();
  auto rec = st.traderes.find_one(Document{{"_id", a.record_id}});
  // No record means there is nothing to settle, and the caller gets a refusal.
  if (!rec) return Outcome::Refused;
  const Value* state_v = rec->get("Order");
  const std::string was = state_v && state_v->is_string() ? state_v->as_string() : "";
  // The record was settled before, by the placement itself or an earlier call, so the broker is
  // not asked again. Any state other than these and "Unknown" counts as refused.
  if (was == "Open" || was == "Close") return Outcome::Placed;
  if (was != "Unknown") return Outcome::Refused;

  Value sent = core::py::json_loads(text(rec->at("Orderdetail")));
  if (!sent.is_document()) throw std::invalid_argument("order record's Orderdetail is not an object");
  const Document& body = sent.as_document();
  auto data = book_reads().get(a);
  // Without a readable book nothing can be concluded, even when conclude is set; the record stays
  // "Unknown".
  if (!data) return Outcome::Unknown;
  // A member missing on either side is a mismatch, so an incomplete book entry is never taken for
  // the order.
  auto same_member = [&](const Document& entry, const char* name) {
    const Value* x = entry.get(name);
    const Value* y = body.get(name);
    return x && y && same(*x, *y);
  };
  for (const Value& e : *data) {
    if (!e.is_document()) continue;
    const Document& entry = e.as_document();
    bool match = true;
    // The lost answer held the only id, so the order is recognised by its contents. A qty of 50
    // matches 50.0 but not the text "50".
    for (const char* m : {"exchange", "symbol", "order_type", "buy_sell", "qty", "limit_price", "sl_price"})
      match = match && same_member(entry, m);
    const Value* id = entry.get("rms_order_id");
    if (!match || !id) continue;
    // An order another record already names is that record's, not this one's.
    if (record_of_order(st.traderes, Document{{"User_Id", a.User_Id}}, *id, false)) continue;
    const Value* status = entry.get("order_status");
    Value status_v = status ? *status : Value("");
    // Built in the shape of the broker's own answer, so that stored_order_id finds
    // data.rms_order_id in it when the order is cancelled or modified later.
    std::string response =
        core::py::json_dumps(Value(Document{{"statusCode", Value(int32_t{0})},
                                            {"message", Value("settled from the order book: " + text(status_v))},
                                            {"data", Value(Document{{"rms_order_id", *id}})}}));
    // A cancelled order with nothing filled never stood: the order was taken and is gone.
    const StatusClass cls = classify(status_v);
    // Cancelled after 25 of 50 were filled counts as placed, since those 25 are a real position.
    // Cancelled with no fill counts as refused.
    const bool refused = cls == StatusClass::Rejected || (cls == StatusClass::Cancelled && nothing_filled(entry));
    const Value* type = body.get("order_type");
    bool market = type && type->is_string() && type->as_string() == "RL-M";
    std::string now_state = refused ? "Error" : market ? "Close" : "Open";
    // The filter repeats the "Unknown" state, so a record that another thread has settled since it
    // was read is left as it is.
    st.traderes.update_one(
        Document{{"_id", rec->at("_id")}, {"Order", Value("Unknown")}},
        Document{{"$set", Value(Document{{"Order", Value(now_state)}, {"Response", Value(response)}})}});
    say("Order outcome settled: " + text(*id) + " " + text(status_v));
    return refused ? Outcome::Refused : Outcome::Placed;
  }
  // Books lag the gateway: one read without the order says nothing yet.
  if (!a.conclude) {
    // Unlisted differs from Unknown: the book was read and the order was not in it. The caller
    // decides how many such reads are enough and then sets conclude.
    say("Order outcome still unknown: not in the order book yet");
    return Outcome::Unlisted;
  }
  // The caller has given up waiting, so absence from the book now counts as a refusal. Response
  // and Reason keep what the placement wrote.
  st.traderes.update_one(Document{{"_id", rec->at("_id")}, {"Order", Value("Unknown")}},
                         Document{{"$set", Value(Document{{"Order", Value("Error")}})}});
  say("Order outcome settled: never in the order book");
  return Outcome::Refused;
}

// ---- status ---------------------------------------------------------------------------------

StatusPair OrderStatus(const Value& User_Id, const Value& SessId, const Value& orderid, const Value& IPaddress) {
  // Returns status and reason. An empty status means it could not be learned, and the second text
  // says why. Network failures, unreadable JSON and a malformed book throw, so callers need both a
  // catch and a test for the empty status. It reads the book anew each time and does not use the
  // reads kept for settling.
  core::http::Response rs;
  try {
    rs = core::http::perform(broker_request("GET", order_host(), "/api/reports/orderbook", SessId, IPaddress));
  } catch (const core::http::Error& e) {
    // Only a source address or request that cannot be used gives an answer here; other network
    // errors go on to the caller.
    if (e.kind() != core::http::ErrorKind::Bind && e.kind() != core::http::ErrorKind::InvalidRequest) throw;
    say("Order status not asked: source address " + text(IPaddress) + " cannot be used on this host");
    return {Value(""), Value("Source address unavailable")};
  }
  if (rs.status != 200) return {Value(""), Value("API error")};
  Value answer = core::py::json_loads(rs.body);
  say(core::py::to_literal(answer));
  if (!answer.is_document()) throw std::invalid_argument("order book answer is not a JSON object");
  if (!status_ok(answer)) return {Value(""), Value("Invalid status code")};
  const Value* data = answer.as_document().get("data");
  if (!data) return {Value(""), Value("Order ID not found")};
  if (!data->is_array()) throw std::invalid_argument("order book data is not a list");
  for (const Value& o : data->as_array()) {
    if (!o.is_document()) throw std::invalid_argument("order book entry is not an object");
    const Value* id = o.as_document().get("rms_order_id");
    // Entries without an id are skipped. The id must also agree in type, as number 123 does not
    // equal text "123".
    if (!id || !same(*id, orderid)) continue;
    const Value* s = o.as_document().get("order_status");
    const Value* r = o.as_document().get("error_reason");
    Value status = s ? *s : Value("");
    Value reason = r ? *r : Value("");
    say("OrderRes: " + text(reason) + " : " + text(status));
    return {status, reason};
  }
  return {Value(""), Value("Order ID not found")};
}

// ---- cancel ---------------------------------------------------------------------------------

namespace {

// Orders with one of these strategy types belong to a charting report, and CancelOrder updates
// that report along with the order record.
const char* const kChartingSegments[] = {"Cash",       "NSE_Option", "NSE_Future", "BSE_Option",
                                         "BSE_Future", "MCX_Option", "MCX_Future"};

// The match is exact and case-sensitive; a strategy that is not text is not a charting one.
bool charting(const Value& strategy) {
  if (!strategy.is_string()) return false;
  for (const char* s : kChartingSegments)
    if (strategy.as_string() == s) return true;
  return false;
}

// The charting trade report's _id as given, or also as an ObjectId when it is 24 hex digits
// (the executor hands the report's id on as text).
Value report_id_filter(const Value& reportid) {
  // The report may be stored under either form of the id, so the filter accepts both. Any other
  // value is matched as given.
  if (reportid.is_string() && core::ObjectId::is_hex(reportid.as_string()))
    return Value(
        Document{{"$in", Value(core::Array{reportid, Value(core::ObjectId::from_hex(reportid.as_string()))})}});
  return reportid;
}

}  // namespace

// For callers that take no result: the outcome is dropped, while exceptions still pass through.
void BrokerCancel(const CancelArgs& a) { CancelOrder(a); }

// Sends the cancel, then follows one of two paths. Charting orders always get a "Cancelorder"
// record and rely on the broker's answer alone. Other orders have the order book checked when the
// cancel was not accepted, to tell an order that is still open from one that is filled or gone.
// Throws when the connection failed with nothing sent.
CancelOutcome CancelOrder(const CancelArgs& a) {
  State& st = state();
  say(text(a.Exchange) + " " + text(a.nord_no));
  auto rq =
      broker_request("DELETE", order_host(),
                     "/api/orders/regular/" + percent_encode(text(a.Exchange)) + "/" + percent_encode(text(a.nord_no)),
                     a.SessId, a.IPaddress);
  rq.body = "{}";
  core::http::Response rs;
  bool lost = false;
  try {
    rs = core::http::perform(rq);
  } catch (const core::http::Error& e) {
    if (e.kind() == core::http::ErrorKind::Bind || e.kind() == core::http::ErrorKind::InvalidRequest) {
      say("Cancel not sent: source address " + text(a.IPaddress) + " cannot be used on this host");
      // Nothing left the machine and no status was asked, so the order's state is unknown and no
      // record is touched.
      return CancelOutcome::Unknown;
    }
    if (e.nothing_sent()) throw;
    // The cancel may have acted although its answer was lost: the order book tells.
    lost = true;
    say(std::string("cancel answer lost: ") + e.what());
  }
  const std::string& answer_text = rs.body;
  if (!lost) say("cancel response " + answer_text);

  // Accepted needs both HTTP 200 and statusCode 0; a body that is not JSON counts as not accepted.
  bool accepted = false;
  if (rs.status == 200) {
    try {
      accepted = status_ok(core::py::json_loads(answer_text));
    } catch (const core::py::Error&) {
      accepted = false;
    }
  }

  // Shared by both paths. After a lost answer ExitResponse stores whatever the unanswered response
  // object holds as its body.
  Document close{
      {"$set",
       Value(Document{{"ExitTime", a.current_t}, {"Order", Value("Close")}, {"ExitResponse", Value(answer_text)}})}};
  if (charting(a.StrategyType)) {
    auto reports = st.db.collection("ChartingTradeReport");
    auto report = reports.find_one(Document{{"_id", report_id_filter(a.Reportid)}});
    double exit_price = 0.0;
    Value username("");
    // Without a report, or without its EPrice, the price stays 0.0 and the username empty.
    if (report && report->contains("EPrice")) {
      exit_price = double_of(report->at("EPrice"));
      const Value* u = report->get("Username");
      username = u ? *u : Value("");
    }
    // Written for refused and lost cancels too, so each attempt leaves a trace. Its "Cancelorder"
    // state keeps it out of the searches for "Open" records.
    st.traderes.insert_one(Document{{"User_Id", a.User_Id},
                                    {"Token", a.Token},
                                    {"Symbol", a.TSymbol},
                                    {"Orderdetail", Value("{}")},
                                    {"DateTime", a.current_t},
                                    {"Username", username},
                                    {"Response", Value(answer_text)},
                                    {"StrategyType", a.StrategyType},
                                    {"TargetType", Value("")},
                                    {"Order", Value("Cancelorder")},
                                    {"GroupN", Value("")},
                                    {"ExitTime", Value("")},
                                    {"ExitResponse", Value("")},
                                    {"Execution", a.Execution},
                                    {"Reason", Value("")},
                                    {"Reportid", a.Reportid}});
    if (!accepted) {
      say("cancel refused: order records unchanged");
      // This path does not ask the order book: a lost answer is Unknown, and a refusal is taken to
      // mean that the order still stands.
      return lost ? CancelOutcome::Unknown : CancelOutcome::StillOpen;
    }
    if (report)
      reports.update_one(Document{{"_id", report->at("_id")}},
                         Document{{"$set", Value(Document{{"Trade", Value("Price not match")},
                                                          {"ExitTime", a.current_t},
                                                          {"ExitPrice", Value(exit_price)}})}});
    auto rec =
        record_of_order(st.traderes, Document{{"Reportid", a.Reportid}, {"Order", Value("Open")}}, a.nord_no, false);
    // With no open record of this id nothing is closed, and the cancel still counts as done.
    if (rec) st.traderes.update_one(Document{{"_id", rec->at("_id")}}, close);
    return CancelOutcome::Cancelled;
  }
  // Looks among "Open" records only, so the exit time of one already closed is not overwritten.
  // Finding none is no error.
  auto close_record = [&] {
    auto rec = record_of_order(
        st.traderes, Document{{"User_Id", a.User_Id}, {"Token", a.Token}, {"Order", Value("Open")}}, a.nord_no, false);
    if (rec) st.traderes.update_one(Document{{"_id", rec->at("_id")}}, close);
  };
  if (accepted) {
    close_record();
    return CancelOutcome::Cancelled;
  }
  // Refused or lost: an order that is no longer open and was never filled has its record closed,
  // so that later sweeps stop sending its cancel.
  StatusPair sr;
  try {
    sr = OrderStatus(a.User_Id, a.SessId, a.nord_no, a.IPaddress);
  } catch (const std::exception& e) {
    say(std::string("cancel refused, order status unknown: ") + e.what());
    // With neither an accepted cancel nor a status, the record stays open so that a later attempt
    // can decide.
    return CancelOutcome::Unknown;
  }
  switch (classify(sr.first)) {
    // A fill is the caller's to book; the caller closes the record once it is booked.
    case StatusClass::Filled:
      return CancelOutcome::Filled;
    case StatusClass::Cancelled:
      close_record();
      return CancelOutcome::Cancelled;
    case StatusClass::Rejected:
      close_record();
      // Gone differs from Cancelled: the order ended by rejection, not by a cancel. The record is
      // closed in both cases.
      return CancelOutcome::Gone;
    case StatusClass::Open:
      say("cancel refused: order records unchanged");
      return CancelOutcome::StillOpen;
    default:
      say("cancel refused: order records unchanged");
      // Also reached when the order is not in the book, since OrderStatus then returns an empty
      // status.
      return CancelOutcome::Unknown;
  }
}

// ---- modify ---------------------------------------------------------------------------------

bool modifyorder(const ModifyArgs& a) {
  say("Modifyorderfun " + text(a.User_Id) + " " + text(a.orderid) + " " + text(a.IPaddress) + " " + text(a.qty) + " " +
      text(a.producttype) + " " + text(a.ordertype) + " " + text(a.price) + " " + text(a.current_t) + " " +
      text(a.Token) + " " + text(a.Username) + " " + text(a.tsymbol) + " " + text(a.exchange) + " " + text(a.Reportid) +
      " " + text(a.StrategyType) + " " + text(a.Execution) + " " + text(a.TType));
  // Checked outside the try blocks, so a bad token throws to the caller. Inside them the same
  // error would be logged and returned as false.
  token_of(a.SessId);
  if (!a.db) throw std::invalid_argument("modifyorder: no database");
  // Uses the database the caller passes in, not the handle in state().
  auto coll = a.db->collection("TradeResponse");
  const std::string oid = text(a.orderid);

  std::string order_status;
  Value rms_order_id;
  // Taken from the book entry, because the URL must name the type the order has now, while the
  // payload carries the type the caller wants.
  std::string order_type_path;
  try {
    auto rq = broker_request("GET", order_host(), "/api/reports/orderbook", a.SessId, a.IPaddress);
    rq.headers.emplace_back("Content-Type", "application/json");
    auto rs = core::http::perform(rq);
    Value ob = core::py::json_loads(rs.body);
    say(core::py::to_literal(ob));
    if (!status_ok(ob)) {
      say("❌ Orderbook fetch failed: " + message_of(ob));
      return false;
    }
    const Value* data = ob.as_document().get("data");
    bool found = false;
    if (data) {
      if (!data->is_array()) throw std::invalid_argument("order book data is not a list");
      // Besides finding the order, this brings the stored status of the entries before it up to
      // date. It stops at the wanted order, so later entries are not touched in this call.
      for (const Value& e : data->as_array()) {
        if (!e.is_document()) throw std::invalid_argument("order book entry is not an object");
        const Document& entry = e.as_document();
        // at throws for an entry without an id, which ends the whole check and returns false, even
        // if the wanted order comes later in the list.
        const Value& rid = entry.at("rms_order_id");
        const Value* st = entry.get("order_status");
        std::string status = lower(st ? text(*st) : "");
        // Bring the user's record of this order (matched by its exact id) up to date.
        auto rec = record_of_order(coll, Document{{"Username", a.Username}}, rid, true);
        if (rec) {
          Value resp = core::py::json_loads(rec->at("Response").as_string());
          Document& obj = resp.as_document();
          Value data_v = obj.get("data") ? *obj.get("data") : Value(Document{});
          if (!data_v.is_document()) throw std::invalid_argument("stored data is not an object");
          const Value* ac = data_v.as_document().get("acOrdStatus");
          // Only a stored "open" is replaced. Other stored states are left alone, so a record is
          // not rewritten on every pass.
          if (lower(ac ? text(*ac) : "") == "open") {
            data_v.as_document().set("acOrdStatus", Value(status));
            obj.set("data", data_v);
            coll.update_one(Document{{"_id", rec->at("_id")}},
                            Document{{"$set", Value(Document{{"Response", Value(core::py::json_dumps(resp))}})}});
            say("✅ " + text(rid) + " → acOrdStatus updated: open → " + status);
          }
        }
        // Compared after the update above, so the wanted order's own record is refreshed as well.
        if (same(rid, a.orderid)) {
          order_status = status;
          rms_order_id = rid;
          const Value* ot = entry.get("order_type");
          order_type_path = upper(ot ? text(*ot) : "RL");
          found = true;
          break;
        }
      }
    }
    if (!found) {
      say("❌ Order " + oid + " not found in orderbook");
      return false;
    }
    if (order_status == "complete") {
      // The order filled before it could be changed. Its open record is closed here, and false
      // tells the caller that no modification was made, not that something failed.
      auto rec =
          record_of_order(coll, Document{{"Username", a.Username}, {"Order", Value("Open")}, {"Reportid", a.Reportid}},
                          rms_order_id, false);
      if (rec)
        coll.update_one(
            Document{{"_id", rec->at("_id")}},
            Document{{"$set", Value(Document{{"Order", Value("Close")}, {"ExitTime", Value(text(a.current_t))}})}});
      say("✅ Order " + oid + " COMPLETE — closed in DB, skipping modify");
      return false;
    }
    if (order_status == "cancelled" || order_status == "canceled" || order_status == "rejected" ||
        order_status == "failed") {
      say("⚠️ Order " + oid + " is " + upper(order_status) + " — skipping modify");
      return false;
    }
    // Only these four states allow a change. An empty or unfamiliar status stops here rather than
    // sending a change for an order in an unclear state.
    if (order_status != "open - pending" && order_status != "open" && order_status != "placed" &&
        order_status != "trigger pending") {
      say("⚠️ Order " + oid + " status='" + order_status + "' — unexpected, skipping");
      return false;
    }
    say("✅ Order " + oid + " is '" + order_status + "' — proceeding with modify");
  } catch (const std::exception& e) {
    say(std::string("❌ Orderbook check error: ") + e.what());
    return false;
  }

  // Quantity and limit price go out as texts here, whereas a placement sends them as numbers.
  Document payload{{"qty", Value(text(a.qty))},       {"limit_price", Value(text(a.price))},
                   {"sl_price", Value("0")},          {"disc_qty", Value("0")},
                   {"validity", Value("DAY")},        {"order_type", a.ordertype},
                   {"order_tag", Value("Quorvanta")}, {"mpp", Value(5.0)}};
  // Any standard exception from here on, in the request or in the insert after it, is logged and
  // becomes false.
  try {
    auto rq = broker_request("PUT", order_host(),
                             "/api/orders/" + percent_encode(order_type_path) + "/" + percent_encode(text(a.exchange)) +
                                 "/" + percent_encode(text(rms_order_id)),
                             a.SessId, a.IPaddress);
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = core::py::json_dumps(Value(payload));
    auto rs = core::http::perform(rq);
    say("Status Code: " + std::to_string(rs.status));
    say("Raw Response: " + rs.body);
    if (rs.status != 200) {
      say("❌ Modify failed: " + std::to_string(rs.status) + " - " + rs.body);
      return false;
    }
    // A body of nothing but whitespace is reported apart from invalid JSON, which makes the log
    // easier to read.
    if (rs.body.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
      say("❌ Empty response");
      return false;
    }
    Value res;
    try {
      res = core::py::json_loads(rs.body);
    } catch (const core::py::Error&) {
      say("❌ Invalid JSON: " + rs.body);
      return false;
    }
    say("OrderRes.......... " + core::py::to_literal(res));
    // A refusal in the answer's own fields is a refusal, whatever the HTTP status.
    if (!status_ok(res)) {
      say("❌ Modify refused: " + message_of(res));
      return false;
    }
    // An accepted change gets a record of its own, marked "Modifyorder"; the order's original
    // record keeps its Orderdetail. The payload is stored as a Python literal, not as JSON, so it
    // cannot be parsed the way SettleUnknown parses a placement's.
    coll.insert_one(Document{{"User_Id", a.User_Id},
                             {"Token", a.Token},
                             {"Symbol", a.tsymbol},
                             {"Orderdetail", Value(core::py::to_literal(Value(payload)))},
                             {"DateTime", a.current_t},
                             {"Username", a.Username},
                             {"Response", Value(rs.body)},
                             {"StrategyType", a.StrategyType},
                             {"TargetType", Value("")},
                             {"Order", Value("Modifyorder")},
                             {"GroupN", Value("")},
                             {"ExitTime", Value("")},
                             {"ExitResponse", Value("")},
                             {"Execution", a.Execution},
                             {"Reason", Value("")},
                             {"Reportid", a.Reportid}});
    return true;
  } catch (const std::exception& e) {
    say(std::string("❌ Exception in modifyorder: ") + e.what());
    return false;
  }
}

}  // namespace brokerage

// C linkage gives the function a plain name that a loader can look up. The table is static, so the
// pointer stays valid while this module is loaded and must not be freed.
extern "C" const brokerage::EntryPoints* brokerage_adapter_entry_points() {
  // The entries are matched by position, so their order must follow the EntryPoints declaration.
  // The eight order functions share one signature: swapping two of them would still compile and
  // could turn a buy into a sell. The version and size come first so that a caller can compare
  // them with its own before using the rest.
  static const brokerage::EntryPoints table{
      brokerage::kAbiVersion,  sizeof(brokerage::EntryPoints), brokerage::BrokersellM,   brokerage::BrokerbuyM,
      brokerage::Brokerbuy,    brokerage::Brokersell,          brokerage::Brokerslbuy,   brokerage::Brokerslsell,
      brokerage::Brokersllbuy, brokerage::Brokersllsell,       brokerage::OrderStatus,   brokerage::BrokerCancel,
      brokerage::modifyorder,  brokerage::PlaceKind,           brokerage::SettleUnknown, brokerage::CancelOrder};
  return &table;
}
