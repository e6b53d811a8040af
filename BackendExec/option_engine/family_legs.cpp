#include "BackendExec/option_engine/family_legs.h"

#include <map>
#include <mutex>

#include "BackendExec/option_engine/util.h"
#include "core/py/py.h"

namespace option_engine::family {
namespace {

// A leg waiting for its session is met on every pass: its line is written once a minute.
void warn_throttled(const std::string& key, const std::string& line) {
  static std::mutex mu;
  static script_models::ErrorThrottle throttle;
  std::optional<int64_t> left_out;
  {
    std::lock_guard<std::mutex> l(mu);
    left_out = throttle.admit(key, script_models::wall_seconds());
  }
  if (!left_out) return;
  if (*left_out > 0) logger().warn("{} ({} times since the last line)", line, *left_out + 1);
  else logger().warn("{}", line);
}

std::string row_key(const core::Document& row) {
  const core::Value* id = row.get("_id");
  return id ? core::py::to_literal(*id) : std::string();
}

}  // namespace

double price(const core::Value& v) { return util::number_or(v, 0); }

const core::Value& field(const core::Document& row, const char* name) {
  const core::Value* v = row.get(name);
  if (!v) throw std::invalid_argument(std::string("an open trade row has no ") + name);
  return *v;
}

OrderArgs order_args(const OptionClass& o, const core::Value& token, double cprice, const core::Value& quantity,
                     const std::string& kind, const core::Value& sym, const std::string& current_t,
                     const core::Value& stg, const core::Value& targettype, const core::Value& groupn) {
  OrderArgs a;
  a.Exchange = o.Exchange;
  a.Token = token;
  a.cprice = cprice;
  a.Quantity = quantity;
  a.kind = kind;
  a.Sym = sym;
  a.pCode = "CNC";
  a.Username = o.Username;
  a.current_t = current_t;
  a.ScalpType = stg;
  a.Targettype = targettype;
  a.GroupN = groupn;
  a.ExitDay = o.ProductType;
  a.Dataid = util::text(o.Dataid);
  return a;
}

OrderArgs exit_args(const OptionClass& o, const core::Document& row, double premium, const std::string& kind,
                    const std::string& exit_time) {
  return order_args(o, field(row, "Token"), premium, field(row, "LotSize"), kind, field(row, "Symbol"), exit_time,
                    field(row, "STG"), field(row, "Targettype"), field(row, "GroupN"));
}

namespace {
// The session's values into the order; false when the user has none.
bool with_session(Redis& r, const OptionClass& o, OrderArgs& a) {
  BrokerSession s = Broradisdata(r, o);
  if (s.missing()) return false;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.secret_key = s.Secret_key;
  a.IPaddress = s.IPaddress;
  return true;
}
bool send(const Db& db, Redis& r, OptionClass& o, const OrderArgs& a) {
  return a.kind == "MB" ? BuyMOrder(db, r, o, a) : SellMOrder(db, r, o, a);
}
}  // namespace

Opened open_leg(const Db& db, Redis& r, OptionClass& o, const core::Document& doc, OrderArgs a) {
  if (util::is_text(o.TE, "Live Trade")) {
    if (!with_session(r, o, a)) {
      warn_throttled("open|" + util::text(o.Dataid), a.kind + " " + util::text(a.Sym) + " of " + util::text(o.Dataid) +
                                                         " not opened: the user has no broker session");
      return Opened::NoSession;
    }
    // The row is the order's booking: written once the broker holds the leg, now or at a settle.
    a.booking = script_models::Booking().insert(o.TRColl, doc);
    if (a.intent.empty()) a.intent = "entry " + util::text(a.Sym);
    if (!send(db, r, o, a)) return Opened::Refused;
  } else {
    o.TRColl.insert_one(doc);
  }
  ++o.iLT;
  return Opened::Recorded;
}

core::Document open_row_filter(const core::Document& row) {
  const core::Value* id = row.get("_id");
  if (!id) throw std::invalid_argument("an open trade row has no _id");
  return core::Document{{"_id", util::scalar(*id, "_id")}, {"Trade", "Open"}};
}

Exited exit_leg(const Db& db, Redis& r, OptionClass& o, const core::Document& row, OrderArgs a) {
  const std::string k = row_key(row);
  // Closed as it was opened: a switch of the record's mode while the leg is open moves no leg.
  if (util::row_live(row, o)) {
    const std::string leg = util::text(a.Sym) + " of " + util::text(o.Dataid);
    // A discontinued script sends nothing more; its discontinue closes what is open.
    if (!util::truthy(o.Trading)) return Exited::Waiting;
    if (!with_session(r, o, a)) {
      warn_throttled("close|" + k + leg,
                     "Leg " + leg + " stays open: the user has no broker session; tried again next pass");
      return Exited::Waiting;
    }
    // A row another caller (or a settle) closed meanwhile is not ordered closed again.
    if (!o.TRColl.find_one(open_row_filter(row), {core::Document{{"_id", int32_t{1}}}, {}, 0, 1})) return Exited::Gone;
    a.booking = script_models::Booking().update_one(
        o.TRColl, open_row_filter(row),
        core::Document{
            {"$set", core::Document{{"ExitPrice", a.cprice}, {"ExitTime", a.current_t}, {"Trade", "Close"}}}});
    if (a.intent.empty()) a.intent = "exit " + util::text(a.Sym);
    switch (place_order(db, r, o, a)) {
      case script_models::StepOutcome::Booked:
        return Exited::Closed;
      case script_models::StepOutcome::Refused:
        return Exited::Refused;
      default:
        return Exited::Waiting;  // a later settle books it, or nothing stands
    }
  }
  return trade_document::close(o.TRColl, row, a.cprice, a.current_t) ? Exited::Closed : Exited::Gone;
}

void log_failure(const OptionClass& o, const std::string& op_text, const std::exception& e) {
  // A failure that repeats every pass is written once a minute per script.
  auto left_out = util::admit_failure(o, op_text);
  if (!left_out) return;
  logger().info("Thread completed successfully. , " + op_text + util::text(o.STG) + util::text(o.Targettype) +
                util::text(o.Username) + util::text(o.StrikeType));
  logger().error("Thread encountered an error: , " + op_text + e.what() +
                 (*left_out ? " (" + std::to_string(*left_out) + " more in the last minute)" : std::string()));
}

}  // namespace option_engine::family
