/*
 * Sends one prepared option leg to the broker or to the paper book, and reports what stops it.
 * enter_leg chooses by o.TE: live goes through Broradisdata and then order, which ties the row to
 * the order, while other modes insert the row directly. Both paths meet at the iLT increment, so a
 * false return leaves that count as it was. number and field throw on unusable values, and
 * log_failure writes out the exception its caller caught.
 */
#include "BackendExec/option_engine/family_steps.h"

#include <mutex>

#include "BackendExec/option_engine/util.h"
#include "core/py/py.h"

namespace option_engine::family_steps {

const core::Value& field(const core::Document& row, const char* name) {
  const core::Value* v = row.get(name);
  if (!v) throw std::invalid_argument(std::string("the trade row has no ") + name);
  return *v;
}

// A bool passes as a number. The type test comes first, so the 0 handed to number_or cannot stand
// in for a text price.
double number(const core::Value& v, const char* name) {
  if (v.is_bool() || v.is_number()) return util::number_or(v, 0);
  throw std::invalid_argument(std::string(name) + " " + core::py::repr(v) + " is not a number");
}

bool order(const Db& db, Redis& r, OptionClass& o, const BrokerSession& s, const std::string& kind, const Leg& leg,
           const core::Document& doc) {
  OrderArgs a;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.Exchange = o.Exchange;
  a.Token = leg.Token;
  a.cprice = leg.cprice;
  a.Quantity = leg.Quantity;
  a.kind = kind;
  a.Sym = leg.Sym;
  a.pCode = "CNC";
  a.Username = o.Username;
  a.current_t = leg.current_t;
  a.ScalpType = leg.ScalpType;
  a.Targettype = leg.Targettype;
  a.secret_key = s.Secret_key;
  a.GroupN = leg.GroupN;
  a.ExitDay = o.ProductType;
  a.Dataid = util::text(o.Dataid);
  a.IPaddress = s.IPaddress;
  // The insert travels with the order, which is why enter_leg has no insert of its own on the live
  // path; adding one there would record the leg twice.
  a.booking = script_models::Booking().insert(o.TRColl, doc);
  a.intent = "entry " + util::text(leg.Sym);
  return kind == "MB" ? BuyMOrder(db, r, o, a) : SellMOrder(db, r, o, a);
}

bool enter_leg(const Db& db, Redis& r, OptionClass& o, const entry::Leg& leg, const std::string& what) {
  if (util::is_text(o.TE, "Live Trade")) {
    const BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      warn(o, "entry", "no broker session; the entry stops before " + what);
      return false;
    }
    const OrderArgs& a = leg.order;
    if (!order(db, r, o, s, a.kind,
               Leg{a.Token, a.cprice, a.Quantity, a.Sym, a.current_t, a.ScalpType, a.Targettype, a.GroupN}, leg.row))
      return false;
  } else {
    o.TRColl.insert_one(leg.row);
  }
  o.iLT += 1;
  return true;
}

void warn(const OptionClass& o, const std::string& tag, const std::string& line) {
  static std::mutex mu;
  static script_models::ErrorThrottle throttle;
  std::optional<int64_t> left_out;
  {
    // One throttle serves all scripts, hence the lock. It is released before the log call, so
    // writing a line does not block other callers here.
    std::lock_guard<std::mutex> l(mu);
    left_out = throttle.admit(util::text(o.Dataid) + "|" + tag, script_models::wall_seconds());
  }
  if (!left_out) return;
  logger().warn("{}: {}", util::identity(o, true), line);
}

void log_failure(const OptionClass& o, const std::string& what, const std::exception& e) {
  // A failure that repeats every pass is written once a minute per script.
  auto left_out = util::admit_failure(o, what);
  if (!left_out) return;
  logger().info("Thread completed successfully. , " + what + " " + util::identity(o, false));
  logger().error("Thread encountered an error: , " + what + " " + e.what() +
                 (*left_out ? " (" + std::to_string(*left_out) + " more in the last minute)" : std::string()));
}

}  // namespace option_engine::family_steps
