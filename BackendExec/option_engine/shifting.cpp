// Shifting entries, leg exits, the roll to the new at-the-money strike and the close at the
// roll limit.
#include "BackendExec/option_engine/shifting.h"

#include <map>
#include <mutex>
#include <set>

#include "BackendExec/option_engine/family_legs.h"
#include "BackendExec/option_engine/family_steps.h"
#include "BackendExec/option_engine/strikes.h"
#include "BackendExec/option_engine/trade_document.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"

namespace option_engine::shifting {
namespace {

using family_steps::field;
using family_steps::number;

const char* const kFirst = "FirstTradeExeDelta shifting";
const char* const kCont = "ConTradeExeDelta shifting";

// Scripts whose position is being closed whole (roll limit) while a leg could not be closed yet,
// by Dataid. Their remaining legs are closed on every visit, whatever their levels.
class Closing {
 public:
  // True when the script was not marked yet.
  bool add(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    return ids_.insert(id).second;
  }
  void remove(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    ids_.erase(id);
  }
  bool has(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    return ids_.count(id) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};
Closing& closing() {
  static Closing c;
  return c;
}

// The records whose roll counters are this process's own count, with the script each counted for.
// A record not in it (built at a restart with its position open) takes them from the store once.
class Counted {
 public:
  void mark(const OptionClass* o, const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    ids_[o] = id;
  }
  bool has(const OptionClass* o, const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = ids_.find(o);
    return it != ids_.end() && it->second == id;
  }

 private:
  mutable std::mutex mu_;
  std::map<const OptionClass*, std::string> ids_;
};
Counted& counted() {
  static Counted c;
  return c;
}

int64_t open_count(const OptionClass& o) {
  core::Document f = o.rows_filter();
  f.append("Trade", "Open");
  return o.TRColl.count_documents(f);
}

// Closes every open leg of the script; the script stays marked while one is left open.
void close_whole(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  const std::string id = util::text(o.Dataid);
  for (const auto& leg : util::open_rows(o)) close_leg(db, leg, r, o, CPrice, LegCloseOptions{false});
  o.iLT = open_count(o);
  if (o.iLT == 0) {
    closing().remove(id);
  } else if (closing().add(id)) {
    logger().warn("{}: the roll limit closes the position; {} leg(s) still open, closed on the next visits",
                  util::identity(o, true), o.iLT);
  }
}

struct Slot {
  const char* type;
  core::Value OptionClass::*strike;
  core::Value OptionClass::*token;
  core::Value OptionClass::*symbol;
  core::Value OptionClass::*price;
};
const Slot kCall{"CE", &OptionClass::MainCEStrike, &OptionClass::MainCEToken, &OptionClass::MainCESymbol,
                 &OptionClass::MainCEPrice};
const Slot kPut{"PE", &OptionClass::MainPEStrike, &OptionClass::MainPEToken, &OptionClass::MainPESymbol,
                &OptionClass::MainPEPrice};

// The roll of the leg just closed: a new leg of its option type at the at-the-money strike.
void roll(const core::Document& row, const Db& db, Redis& r, OptionClass& o, double Price, const core::Value& STG) {
  if (o.iLT != 1) return;  // the other leg is gone too (or more are open): nothing to pair with
  const Collection prices = db.collection("LivePrice");
  const double underlying = script_models::live_price(prices, o.Token).Price;
  if (!(underlying > 0)) {
    family_steps::warn(o, "roll", "no live price of the underlying; the closed leg is not rolled");
    return;
  }
  const int64_t atm = atm_strike(underlying);
  const Expiry e = ExpiryCal(db, o, o.Expirytype);

  const core::Value& type = field(row, "Option Type");
  const Slot* slot = util::is_text(type, "CE") ? &kCall : util::is_text(type, "PE") ? &kPut : nullptr;
  if (!slot) throw std::invalid_argument("the trade row's Option Type " + util::text(type) + " names no leg to roll");
  // The new leg joins the held position at its expiry (the record's, kept while legs are held): a
  // fresh choice may have moved on, and the leg would then be priced and exited as another contract.
  const std::string expiry = util::text(o.Expirydate);
  const strikes::ContractIndex index(*e.rows);
  const auto at = index.find(slot->type, &expiry, atm);
  if (!at)
    throw std::runtime_error(std::string("no ") + slot->type + " contract at strike " + std::to_string(atm) +
                             " expiring " + expiry);
  // The slot moves first: the loop prices the leg from it from now on.
  o.*slot->token = index.cell(*at, "Token");
  o.*slot->symbol = index.cell(*at, "Trading Symbol");
  o.*slot->strike = core::Value(atm);
  const double premium = script_models::live_price(prices, o.*slot->token).Price;
  if (!(premium > 0)) throw std::runtime_error("no live price for the new contract " + util::text(o.*slot->token));

  const bool sell = util::contains(STG, "Short");
  const Levels lv = levels(sell, Price, o.Targetvalue);
  const std::string current_t = core::clock::now_datetime_text();
  // The quantity recorded is the one ordered: the closed leg's.
  const core::Value& quantity = field(row, "LotSize");
  trade_document::Leg d;
  d.ETime = current_t;
  d.EPrice = core::Value(premium);
  d.LotSize = quantity;
  d.MCPnL = core::Value(0.0);
  d.Target = lv.target;
  d.SL = lv.sl;
  d.OptionType = slot->type;
  d.Strike = core::Value(atm);
  d.Token = o.*slot->token;
  d.Symbol = o.*slot->symbol;
  d.Spot = core::Value(Price);
  d.Hashing = "First";
  d.TradeType = sell ? "SELL" : "BUY";
  d.converted = true;
  const core::Document doc = trade_document::build(o, d, trade_document::Layout::Shifting);

  if (util::is_text(o.TE, "Live Trade")) {
    const BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      family_steps::warn(o, "roll", std::string("no broker session; the closed ") + slot->type + " leg is not rolled");
      return;
    }
    family_steps::Leg ol{doc.at("Token"),
                         premium,
                         quantity,
                         doc.at("Symbol"),
                         current_t,
                         field(row, "STG"),
                         field(row, "Targettype"),
                         field(row, "GroupN")};
    if (!family_steps::order(db, r, o, s, sell ? "MS" : "MB", ol, doc)) return;
  } else {
    o.TRColl.insert_one(doc);
  }
  if (slot == &kCall) o.TradeOpenCE += 1;
  else o.TradeOpenPE += 1;
  o.iLT += 1;
}

}  // namespace

Levels levels(bool sell, double price, double Targetvalue) {
  const double down = trade_document::round_to_tick(price - Targetvalue),
               up = trade_document::round_to_tick(price + Targetvalue);
  return sell ? Levels{down, up} : Levels{up, down};
}

int exit_case(const core::Value& STG, const core::Value& option_type, double target, double sl, double price,
              double strike, int64_t DepthofStrike) {
  const bool is_short = util::contains(STG, "Short"), is_long = util::contains(STG, "Long");
  const bool ce = util::is_text(option_type, "CE"), pe = util::is_text(option_type, "PE");
  if (is_short && price < target && ce) return 1;
  if (is_short && price > sl && pe) return 2;
  if (is_long && price > target && ce) return 3;
  if (is_long && price < sl && pe) return 4;
  const double distance = strike - price;
  const double reach = static_cast<double>((DepthofStrike + 1) * 100);
  if (distance > reach) return 5;
  if (distance < -reach) return 6;
  return 0;
}

int64_t atm_strike(double underlying) { return strikes::round_to_hundred(underlying); }

Rolls position_rolls(const OptionClass& o) {
  core::mongo::FindOptions opts;
  opts.projection = core::Document{
      {"ETime", int32_t{1}}, {"ExitTime", int32_t{1}}, {"Trade", int32_t{1}}, {"Option Type", int32_t{1}}};
  opts.sort = core::Document{{"_id", int32_t{1}}};
  const std::vector<core::Document> rows = o.TRColl.find(o.rows_filter(), opts);
  auto text_of = [](const core::Document& d, const char* f) {
    const core::Value* v = d.get(f);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // A report starts a position when every earlier report had closed by its entry time.
  size_t start = 0;
  std::string last_end;  // the latest exit of the reports before (a high sentinel while one is open)
  const std::string still_open(1, '\x7f');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 0 || last_end <= text_of(rows[i], "ETime")) start = i;
    const std::string end = util::is_text(rows[i].at("Trade"), "Open") ? still_open : text_of(rows[i], "ExitTime");
    if (end > last_end) last_end = end;
  }
  Rolls n;
  int64_t ce = 0, pe = 0;
  for (size_t i = start; i < rows.size(); ++i) {
    const core::Value* t = rows[i].get("Option Type");
    if (t && util::is_text(*t, "CE")) ++ce;
    else if (t && util::is_text(*t, "PE")) ++pe;
  }
  n.ce = ce > 1 ? ce - 1 : 0;
  n.pe = pe > 1 ? pe - 1 : 0;
  return n;
}

bool at_limit(const Rolls& rolls, int64_t DepthofStrike) {
  return rolls.ce >= DepthofStrike || rolls.pe >= DepthofStrike;
}

void first_entry(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    closing().remove(util::text(o.Dataid));
    o.TradeOpenCE = 0;  // a new position: no roll yet
    o.TradeOpenPE = 0;
    counted().mark(&o, util::text(o.Dataid));
    const core::Value STG = o.STG;
    const bool sell = util::contains(STG, "Short");

    std::string clock = core::clock::now_datetime_text();
    std::optional<trade_document::Aggregate> closed[2];
    const Slot* slots[] = {&kCall, &kPut};
    for (int i = 0; i < 2; ++i) {
      closed[i] = trade_document::closed_leg_aggregate(o, "Option Type", slots[i]->type);
    }

    core::Value MCPnL{int32_t{0}};
    std::vector<entry::Leg> entered;
    for (int i = 0; i < 2; ++i) {
      const Slot& slot = *slots[i];
      const double premium = number(o.*slot.price, "the leg's premium");
      if (closed[i])
        MCPnL = core::Value(sell ? (closed[i]->AEPrice - premium) * closed[i]->AQuantity
                                 : (premium - closed[i]->AEPrice) * closed[i]->AQuantity);
      const Levels lv = levels(sell, CPrice, o.Targetvalue);
      trade_document::Leg d;
      d.ETime = clock;
      d.EPrice = o.*slot.price;
      d.LotSize = core::Value(o.Quantity);
      d.MCPnL = MCPnL;
      d.Target = lv.target;
      d.SL = lv.sl;
      d.OptionType = slot.type;
      d.Strike = o.*slot.strike;
      d.Token = o.*slot.token;
      d.Symbol = o.*slot.symbol;
      d.Spot = core::Value(CPrice);
      d.Hashing = "First";
      d.TradeType = sell ? "SELL" : "BUY";
      d.converted = i == 0;
      const core::Document doc = trade_document::build(o, d, trade_document::Layout::Shifting);
      clock = core::clock::now_datetime_text();  // the order's time, and the next leg's entry time

      entered.push_back({doc, family::order_args(o, o.*slot.token, premium, core::Value(o.Quantity), sell ? "MS" : "MB",
                                                 o.*slot.symbol, clock, o.STG, o.Targettype, o.GroupN)});
    }
    // No session or a refusal ends the entry: a put leg alone is no shifting position.
    if (entry::enter(db, r, o, entered, [&](const entry::Leg& l) {
          return family_steps::enter_leg(db, r, o, l, std::string("the ") + slots[&l - entered.data()]->type + " leg");
        }))
      o.Trade += 1;
  } catch (const std::exception& e) {
    family_steps::log_failure(o, kFirst, e);
  }
}

void leg_exit(const core::Document& row, const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    const core::Value STG = o.STG;  // the record's, as the roll opens its leg
    const double Price = CPrice;
    if (closing().has(util::text(o.Dataid))) {
      close_whole(db, r, o, CPrice);
      return;
    }
    const core::Value& row_stg = field(row, "STG");
    const core::Value& type = field(row, "Option Type");
    const double target = number(field(row, "Target"), "Target"), sl = number(field(row, "SL"), "SL");
    // The distance is measured from the row's own strike: another report's may be another leg's.
    const auto strike = strikes::strike_of_cell(field(row, "Strike price"));
    if (!strike) throw std::invalid_argument("the trade row's Strike price is not a whole number");
    if (exit_case(row_stg, type, target, sl, Price, static_cast<double>(*strike), o.DepthofStrike) == 0) return;

    if (close_leg(db, row, r, o, CPrice, LegCloseOptions{false}) != LegClose::Closed) return;
    if (!counted().has(&o, util::text(o.Dataid))) {
      const Rolls rolls = position_rolls(o);
      o.TradeOpenCE = rolls.ce;
      o.TradeOpenPE = rolls.pe;
      counted().mark(&o, util::text(o.Dataid));
    }
    if (at_limit(Rolls{o.TradeOpenCE, o.TradeOpenPE}, o.DepthofStrike)) {
      close_whole(db, r, o, CPrice);
      return;
    }
    roll(row, db, r, o, Price, STG);
  } catch (const std::exception& e) {
    family_steps::log_failure(o, kCont, e);
  }
}

}  // namespace option_engine::shifting
