/*
 * Routes order placements, settlements, cancels, status lookups and modifies to a broker adapter,
 * a shared library opened at run time and called through its table of function pointers. A
 * placement goes through one template that settles the source address, turns the order kind into
 * an entry and a price, and hands both to a callback, which calls either the plain bool entry or
 * the one that tells outcomes apart. The other routes check the broker name, bind the table, and
 * translate the adapter's answer into the router's own enums where they return one. The only
 * shared state is the library handle, opened under a mutex by the first call that needs it, so no
 * setup call is required.
 */
#include "BackendExec/Brokers/order_router/order_router.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "BackendExec/Brokers/brokerage_adapter/entry_points.h"
#include "core/py/py.h"
#include "utils/store_links.h"

#ifndef CORVANE_BUILD_TREE
#define CORVANE_BUILD_TREE ""
#endif

namespace order_router {
namespace {

// Fraction of the price given away so that an order crosses the market: 0.015 is 1.5 percent,
// added for a buy and taken off for a sell.
constexpr double kBuffer = 0.015;
constexpr double kTick = 0.05;
// The one wired broker and the file of its adapter; no other text ever names a file.
constexpr const char* kBajaj = "BAJAJ";
constexpr const char* kAdapterFile = "brokerage_adapter.so";

void say(const std::string& line) {
  // Text and newline go out in one fwrite, so lines from several threads do not mix; the flush
  // makes them appear at once even when stdout is a pipe or a file.
  std::string l = line + "\n";
  fwrite(l.data(), 1, l.size(), stdout);
  fflush(stdout);
}

std::string text(const Value& v) { return core::py::str(v); }

// The match is exact and case-sensitive, and a name that is not a string counts as no match
// instead of throwing.
bool is_bajaj(const Value& name) { return name.is_string() && name.as_string() == kBajaj; }

// Candidate folders in order of preference; bind_adapter takes the first one whose adapter file
// loads. Repeats are dropped by comparing paths as written, without resolving links.
std::vector<std::filesystem::path> adapter_folders() {
  std::vector<std::filesystem::path> out;
  auto add = [&](std::filesystem::path p) {
    if (p.empty()) return;
    for (const auto& q : out)
      if (q == p) return;
    out.push_back(std::move(p));
  };
  Dl_info info{};
  // Looking up this function's own address yields the binary that contains the router, so the
  // search starts beside it wherever it is installed. The reported name can be relative, hence the
  // conversion to an absolute path.
  if (dladdr(reinterpret_cast<void*>(&adapter_folders), &info) && info.dli_fname)
    add(std::filesystem::absolute(info.dli_fname).parent_path());  // the deployment's Brokers folder
  add("/home/Corvane/BackendExec/Brokers");
  // Without this check an empty macro would leave the relative path BackendExec/Brokers, which
  // depends on the working directory.
  if (*CORVANE_BUILD_TREE) add(std::filesystem::path(CORVANE_BUILD_TREE) / "BackendExec" / "Brokers");
  return out;
}

// Guards adapter_handle only. The table is looked up and checked after the lock is released, which
// works because the handle never changes once set.
std::mutex load_mu;
void* adapter_handle = nullptr;  // loaded once per process, never unloaded

// Opens the adapter if needed and returns its table, or throws Error. A failed open leaves the
// handle null, so the next call searches again; a library whose table is rejected stays open, so
// later calls check that same library and a replaced file is not picked up until the process
// restarts.
const brokerage::EntryPoints& bind_adapter() {
  void* h;
  {
    std::lock_guard lk(load_mu);
    if (!adapter_handle) {
      std::string why;
      for (const auto& dir : adapter_folders()) {
        auto file = dir / kAdapterFile;
        if (!std::filesystem::exists(file)) continue;
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails at load
        // and not in the middle of an order. RTLD_LOCAL keeps its symbols from being used to
        // resolve those of other libraries.
        adapter_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (adapter_handle) break;
        // dlerror clears its message once read, so it is called once and kept; building a string
        // from a null pointer would be undefined. When several folders fail, the last message is
        // the one reported.
        const char* e = dlerror();
        why = e ? e : "dlopen failed";
      }
      if (!adapter_handle)
        throw Error("broker adapter brokerage_adapter cannot be loaded" +
                    (why.empty() ? std::string(": not found") : ": " + why));
    }
    h = adapter_handle;
  }
  void* sym = dlsym(h, brokerage::kEntryPointsSymbol);
  if (!sym) throw Error("broker adapter has no entry points");
  auto get = reinterpret_cast<const brokerage::EntryPoints* (*)()>(sym);
  const brokerage::EntryPoints* t = get();
  // Version and size are compared before any function pointer is read, since a table with another
  // layout would put those pointers at other offsets.
  if (!t || t->abi_version != brokerage::kAbiVersion || t->size != sizeof(brokerage::EntryPoints))
    throw Error("broker adapter does not match this router");
  const void* fns[] = {reinterpret_cast<const void*>(t->BrokersellM),  reinterpret_cast<const void*>(t->BrokerbuyM),
                       reinterpret_cast<const void*>(t->Brokerbuy),    reinterpret_cast<const void*>(t->Brokersell),
                       reinterpret_cast<const void*>(t->Brokerslbuy),  reinterpret_cast<const void*>(t->Brokerslsell),
                       reinterpret_cast<const void*>(t->Brokersllbuy), reinterpret_cast<const void*>(t->Brokersllsell),
                       reinterpret_cast<const void*>(t->OrderStatus),  reinterpret_cast<const void*>(t->BrokerCancel),
                       reinterpret_cast<const void*>(t->modifyorder)};
  for (const void* f : fns)
    if (!f) throw Error("broker adapter lacks an entry point");
  return *t;
}

// Closes the socket on every way out of outgoing_address, the throwing ones included; a negative
// descriptor from a failed socket call is left alone.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The local address of the route towards the probe address: a datagram connect fixes the route
// without sending anything.
std::string outgoing_address() {
  std::string probe = store_links::setting("BROKER_PROBE_ADDRESS", "8.8.8.8");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // inet_pton accepts only a dotted numeric address, so a host name in the setting ends here with
  // an error.
  if (inet_pton(AF_INET, probe.c_str(), &to.sin_addr) != 1) throw Error("BROKER_PROBE_ADDRESS is not an IPv4 address");
  Fd s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) throw std::system_error(errno, std::generic_category(), "outgoing address probe");
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::system_error(errno, std::generic_category(), "outgoing address probe");
  sockaddr_in me{};
  socklen_t len = sizeof me;
  // After connect the kernel has bound the socket to the source address of the chosen route, and
  // getsockname reads it back.
  if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "outgoing address probe");
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf);
  return buf;
}

// Null and empty text both mean that the caller gave no address, which makes place_with look one
// up.
bool empty_text(const Value& v) { return v.is_null() || (v.is_string() && v.as_string().empty()); }

// Moves the price by the buffer towards a quick fill, then onto the tick grid. For 250 the buffer
// is 3.75, so a buy goes out at 253.75 and a sell at 246.25. The buffer is rounded to two decimals
// first, so at 0.30 it is 0.0045 and becomes 0.
double market_price(double cprice, bool buy) {
  double buffer = core::py::round(cprice * kBuffer, 2);
  return core::py::round_to_tick(buy ? cprice + buffer : cprice - buffer, kTick);
}

// Throws std::invalid_argument, not Error, for null or text. Only computed prices pass through
// here; the fixed-price kinds hand their value on unchecked.
double number_of(const Value& v) {
  if (!v.is_number()) throw std::invalid_argument(std::string("price is not a number: ") + v.type_name());
  return v.number();
}

}  // namespace

double round_to_tick(double price, double tick_size) { return core::py::round_to_tick(price, tick_size); }

namespace detail {

// Maps the order kind to an entry and the price to send. Spelling and case must match exactly
// ("Slsell" but "SllSell"); anything else gives a default Plan.
Plan plan_order(const Value& BKType, const Value& CPrice) {
  if (!BKType.is_string()) return {};
  const std::string& k = BKType.as_string();
  // Market kinds use the same entries as the priced kinds, with a price moved through the market:
  // "SellM" at 250 goes to Brokersell at 246.25.
  if (k == "SellM" || k == "MS") return {Entry::Brokersell, Value(market_price(number_of(CPrice), false))};
  if (k == "BuyM" || k == "MB") return {Entry::Brokerbuy, Value(market_price(number_of(CPrice), true))};
  if (k == "Buy") return {Entry::Brokerbuy, CPrice};
  if (k == "Sell") return {Entry::Brokersell, CPrice};
  if (k == "Slsell") return {Entry::Brokerslsell, CPrice};
  if (k == "Slbuy") return {Entry::Brokerslbuy, CPrice};
  if (k == "SllBuy") return {Entry::Brokersllbuy, CPrice};
  if (k == "SllSell") return {Entry::Brokersllsell, CPrice};
  return {};
}

double modify_price(const Value& price, const Value& ttype) {
  double p = number_of(price);
  double buffer = core::py::round(p * kBuffer, 2);
  bool buy = ttype.is_string() && (ttype.as_string() == "BUY" || ttype.as_string() == "B");
  return core::py::round_to_tick(buy ? p + buffer : p - buffer, kTick);
}

// Compares the whole lowercased text, so "Open - Pending" is Open, while a word with extra spaces
// or an added note is Unknown.
OrderState state_of(const Value& status) {
  // No status: the lookup failed or the book did not show the order. Not known is not done.
  if (!status.is_string()) return OrderState::Unknown;
  // The broker writes its words in mixed letter cases ("Complete", "Open - Pending", "CANCELLED").
  std::string s = status.as_string();
  // The cast matters because tolower is undefined for negative char values, which bytes outside
  // ASCII can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "complete" || s == "completed" || s == "filled" || s == "traded" || s == "executed")
    return OrderState::Filled;
  if (s == "open" || s == "pending" || s == "open - pending" || s == "placed" || s == "trigger pending" ||
      s == "modified")
    return OrderState::Open;
  if (s == "cancelled" || s == "canceled") return OrderState::Cancelled;
  if (s == "rejected" || s == "failed") return OrderState::Rejected;
  // A word not listed above stays Unknown, so a new status from the broker is never mistaken for a
  // filled or a dead order.
  return OrderState::Unknown;
}

// Folds the state to three answers: true for filled, nullopt for not known, false for the rest.
// False therefore covers cancelled and rejected orders as well as open ones; RouteOrderState keeps
// them apart.
std::optional<bool> fold_status(const Value& status) {
  switch (state_of(status)) {
    case OrderState::Filled:
      return true;
    case OrderState::Unknown:
      return std::nullopt;
    default:
      return false;  // resting, or never to be filled
  }
}

}  // namespace detail

namespace {

// The adapter's placement, as the table's bool entry point (lost answers throw) or with its
// outcome told apart.
template <class R, class Bool, class Full>
R place_with(const Value& BName, const Value& User_Id, const Value& SessId, const Value& Exchange, const Value& Token,
             const Value& CPrice, const Value& Quantity, const Value& BKType, const Value& Sym, const Value& pCode,
             const Value& Username, const Value& current_t, const Value& ScalpType, const Value& Targettype,
             const Value& Secret_key, const Value& GroupN, const Value& producttype, const Value& Execution,
             const Value& Reportid, const Value& IPaddress, const Value& Intent, Bool on_bool, Full on_full) {
  Value ip = empty_text(IPaddress) ? Value(outgoing_address()) : IPaddress;
  say("Using IP: " + text(ip));
  // Binding comes before the order kind is examined, so for the wired broker a missing adapter
  // throws even when the kind is unknown. For another broker name the error waits until the kind
  // has proved valid; an unknown kind returns the refused answer first.
  const brokerage::EntryPoints* t = is_bajaj(BName) ? &bind_adapter() : nullptr;

  detail::Plan plan = detail::plan_order(BKType, CPrice);
  if (plan.entry == detail::Entry::None) {
    // Nothing was sent, so nothing was placed.
    say("Unknown order kind, nothing sent: " + text(BKType));
    return on_bool(false);
  }
  if (!t) throw Error("no broker adapter for this broker name");
  // The fields are filled by position and nearly all are core::Value, so swapping two would still
  // compile. This order must follow OrderKindArgs; plan.price takes the place of CPrice, and the
  // fixed "2" lands in retrytrade.
  brokerage::OrderKindArgs a{User_Id,     SessId,    Exchange,  Token,      plan.price, Quantity,   Sym,
                             pCode,       Username,  current_t, ScalpType,  Targettype, Secret_key, GroupN,
                             producttype, Execution, Reportid,  Value("2"), ip,         Intent};
  using K = brokerage::OrderKind;
  K kind = K::Buy;
  // Translates the planned entry to the kind PlaceKind expects. BuyM and SellM do not occur here,
  // because plan_order has already turned market kinds into plain buys and sells with a moved
  // price.
  switch (plan.entry) {
    case detail::Entry::Brokerbuy:
      kind = K::Buy;
      break;
    case detail::Entry::Brokersell:
      kind = K::Sell;
      break;
    case detail::Entry::Brokerslbuy:
      kind = K::SlBuy;
      break;
    case detail::Entry::Brokerslsell:
      kind = K::SlSell;
      break;
    case detail::Entry::Brokersllbuy:
      kind = K::SllBuy;
      break;
    case detail::Entry::Brokersllsell:
      kind = K::SllSell;
      break;
    default:
      return on_bool(false);
  }
  // Both forms of the choice are passed: RouteOrder picks a table function by entry, RoutePlace
  // uses the kind.
  return on_full(*t, a, kind, plan.entry);
}

}  // namespace

// Places an order with a null intent and a yes or no answer. False means refused or an unknown
// order kind; a caller that must tell a lost answer from a refusal should use RoutePlace.
bool RouteOrder(const Value& BName, const Value& User_Id, const Value& SessId, const Value& Exchange,
                const Value& Token, const Value& CPrice, const Value& Quantity, const Value& BKType, const Value& Sym,
                const Value& pCode, const Value& Username, const Value& current_t, const Value& ScalpType,
                const Value& Targettype, const Value& Secret_key, const Value& GroupN, const Value& producttype,
                const Value& Execution, const Value& Reportid, const Value& IPaddress) {
  return place_with<bool>(
      BName, User_Id, SessId, Exchange, Token, CPrice, Quantity, BKType, Sym, pCode, Username, current_t, ScalpType,
      Targettype, Secret_key, GroupN, producttype, Execution, Reportid, IPaddress, Value(), [](bool b) { return b; },
      [](const brokerage::EntryPoints& t, const brokerage::OrderKindArgs& a, brokerage::OrderKind, detail::Entry e) {
        switch (e) {
          case detail::Entry::Brokerbuy:
            return t.Brokerbuy(a);
          case detail::Entry::Brokersell:
            return t.Brokersell(a);
          case detail::Entry::Brokerslbuy:
            return t.Brokerslbuy(a);
          case detail::Entry::Brokerslsell:
            return t.Brokerslsell(a);
          case detail::Entry::Brokersllbuy:
            return t.Brokersllbuy(a);
          case detail::Entry::Brokersllsell:
            return t.Brokersllsell(a);
          default:
            return false;
        }
      });
}

// Places an order whose records carry the given intent. After Unknown the broker may hold the
// order, so it has to be settled through RouteSettle before anything else is sent for that intent.
Placement RoutePlace(const Value& BName, const Value& User_Id, const Value& SessId, const Value& Exchange,
                     const Value& Token, const Value& CPrice, const Value& Quantity, const Value& BKType,
                     const Value& Sym, const Value& pCode, const Value& Username, const Value& current_t,
                     const Value& ScalpType, const Value& Targettype, const Value& Secret_key, const Value& GroupN,
                     const Value& producttype, const Value& Execution, const Value& Reportid, const Value& IPaddress,
                     const Value& Intent) {
  return place_with<Placement>(
      BName, User_Id, SessId, Exchange, Token, CPrice, Quantity, BKType, Sym, pCode, Username, current_t, ScalpType,
      Targettype, Secret_key, GroupN, producttype, Execution, Reportid, IPaddress, Intent,
      [](bool b) { return b ? Placement::Placed : Placement::Refused; },
      [](const brokerage::EntryPoints& t, const brokerage::OrderKindArgs& a, brokerage::OrderKind k, detail::Entry) {
        switch (t.PlaceKind(a, k)) {
          case brokerage::Outcome::Placed:
            return Placement::Placed;
          case brokerage::Outcome::Unknown:
            return Placement::Unknown;
          default:
            return Placement::Refused;
        }
      });
}

// Changing one of the two constants alone stops the build.
static_assert(kBookReadGap == brokerage::kBookReadGap, "the router and the adapter share one book read gap");

// Asks what became of a placement that ended as Unknown. An unwired broker name gives Unknown here
// instead of an error. Unlisted stays separate so that the caller can tell a book read without the
// order from no answer, and decide when to pass conclude.
Settlement RouteSettle(const Value& BName, const Value& User_Id, const Value& SessId, const Value& record_id,
                       const Value& IPaddress, bool conclude) {
  if (!is_bajaj(BName)) return Settlement::Unknown;
  const auto& t = bind_adapter();
  switch (t.SettleUnknown({User_Id, SessId, record_id, IPaddress, conclude})) {
    case brokerage::Outcome::Placed:
      return Settlement::Placed;
    case brokerage::Outcome::Refused:
      return Settlement::Refused;
    case brokerage::Outcome::Unlisted:
      return Settlement::Unlisted;
    default:
      return Settlement::Unknown;
  }
}

// Cancels and drops the result, while errors still reach the caller. Use RouteCancelOrder where it
// matters that a fill came before the cancel.
void RouteCancel(const Value& BName, const Value& User_Id, const Value& SessId, const Value& nord_no,
                 const Value& current_t, const Value& Secret_key, const Value& uniqe_id, const Value& Exchange,
                 const Value& Sym, const Value& Token, const Value& IPaddress, const Value& Reportid,
                 const Value& StrategyType, const Value& Execution) {
  RouteCancelOrder(BName, User_Id, SessId, nord_no, current_t, Secret_key, uniqe_id, Exchange, Sym, Token, IPaddress,
                   Reportid, StrategyType, Execution);
}

// Throws for an unwired broker name, since no cancel can be sent. An outcome without its own case
// becomes Unknown, so it is not taken as proof that the order is closed.
CancelResult RouteCancelOrder(const Value& BName, const Value& User_Id, const Value& SessId, const Value& nord_no,
                              const Value& current_t, const Value& Secret_key, const Value& uniqe_id,
                              const Value& Exchange, const Value& Sym, const Value& Token, const Value& IPaddress,
                              const Value& Reportid, const Value& StrategyType, const Value& Execution) {
  if (!is_bajaj(BName)) throw Error("no broker adapter for this broker name");
  const auto& t = bind_adapter();
  switch (t.CancelOrder({User_Id, SessId, nord_no, current_t, Secret_key, uniqe_id, Exchange, Sym, Token, IPaddress,
                         Reportid, StrategyType, Execution})) {
    case brokerage::CancelOutcome::Cancelled:
      return CancelResult::Cancelled;
    case brokerage::CancelOutcome::Filled:
      return CancelResult::Filled;
    case brokerage::CancelOutcome::Gone:
      return CancelResult::Gone;
    case brokerage::CancelOutcome::StillOpen:
      return CancelResult::StillOpen;
    default:
      return CancelResult::Unknown;
  }
}

// Errors from the adapter's lookup pass through to the caller, unlike in RouteOrderState. Nullopt
// means an unwired broker or a status that could not be read as a known word, and must not be
// treated as not filled.
std::optional<bool> RouteStatus(const core::mongo::Database& db, const Value& BName, const Value& User_Id,
                                const Value& SessId, const Value& Exchange, const Value& Secret_key,
                                const Value& Orderid, const Value& Token, const Value& IPaddress) {
  if (!is_bajaj(BName)) return std::nullopt;
  const auto& t = bind_adapter();
  auto [status, reason] = t.OrderStatus(User_Id, SessId, Orderid, IPaddress);
  return detail::fold_status(status);
}

OrderState RouteOrderState(const core::mongo::Database&, const Value& BName, const Value& User_Id, const Value& SessId,
                           const Value&, const Value&, const Value& Orderid, const Value&, const Value& IPaddress) {
  if (!is_bajaj(BName)) return OrderState::Unknown;
  const auto& t = bind_adapter();
  // Only the lookup is covered: a lookup that throws a standard exception is logged and becomes
  // Unknown, whereas a failure to bind the adapter above still throws.
  try {
    auto [status, reason] = t.OrderStatus(User_Id, SessId, Orderid, IPaddress);
    return detail::state_of(status);
  } catch (const std::exception& e) {
    say(std::string("Order status unknown: ") + e.what());
    return OrderState::Unknown;
  }
}

void RouteModify(const core::mongo::Database& db, const Value& BName, const Value& User_Id, const Value& SessId,
                 const Value& orderid, const Value& secret_key, const Value& IPaddress, const Value& qty,
                 const Value& producttype, const Value& ordertype, const Value& price, const Value& current_t,
                 const Value& Token, const Value& Username, const Value& tsymbol, const Value& exchange,
                 const Value& ttype, const Value& Reportid, const Value& StrategyType, const Value& Execution) {
  std::string line = "order_router Database(" + db.name() + ")";
  // SessId and secret_key are absent from this list, so their values are not written to the log
  // line; keep them out when adding fields.
  for (const Value* v : {&BName, &User_Id, &orderid, &IPaddress, &qty, &producttype, &ordertype, &price, &current_t,
                         &Token, &Username, &tsymbol, &exchange, &ttype, &Reportid, &StrategyType, &Execution})
    line += " " + text(*v);
  say(line);
  // Computed before the broker check, so a price that is not a number throws first. The margin
  // applies whatever ordertype says.
  double new_price = detail::modify_price(price, ttype);
  if (!is_bajaj(BName)) throw Error("no broker adapter for this broker name");
  const auto& t = bind_adapter();
  // Filled by position like the placement arguments, but ttype goes last here although it precedes
  // Reportid in the parameter list. The database is passed as a borrowed pointer to the caller's
  // object.
  brokerage::ModifyArgs a{&db,         User_Id,   SessId,           orderid,   secret_key, IPaddress, qty,
                          producttype, ordertype, Value(new_price), current_t, Token,      Username,  tsymbol,
                          exchange,    Reportid,  StrategyType,     Execution, ttype};
  t.modifyorder(a);
}

}  // namespace order_router
