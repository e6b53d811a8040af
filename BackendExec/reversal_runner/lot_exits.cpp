// ContReversalTrades: one lot of an open Golden position out per call, with the band in force
// moving along the position's ladder.
#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace reversal_runner {

namespace {

using core::Document;
using core::Value;
using rows::field;

bool is_text(const Value& v, const char* s) { return v.is_string() && v.as_string() == s; }
bool is_target(const Value& v) { return is_text(v, "BTarget") || is_text(v, "STarget"); }
bool is_stop(const Value& v) { return is_text(v, "BStoploss") || is_text(v, "SStoploss"); }
bool is_exit_time(const Value& v) { return is_text(v, "ExitTime"); }

const char* soe(int lot) { return lot == 1 ? "Lot1SOE" : lot == 2 ? "Lot2SOE" : "Lot3SOE"; }
const char* exp_field(int lot) { return lot == 1 ? "Lot1ExP" : lot == 2 ? "Lot2ExP" : "Lot3ExP"; }
const char* extime(int lot) { return lot == 1 ? "Lot1ExTime" : lot == 2 ? "Lot2ExTime" : "Lot3ExTime"; }
const char* lot_size(int lot) { return lot == 1 ? "LotSize1" : lot == 2 ? "LotSize2" : "LotSize3"; }

// LotCount compared as a number: 3 and 3.0 match, the text "3" does not.
bool count_is(const Value& v, int n) { return v.is_number() && !v.is_bool() && v.number() == n; }

}  // namespace

Document rows::update_filter(const Row& trade) {
  const Value& id = field(trade, "_id");
  if (id.is_null()) throw RowError("the trade has no _id");
  return Document{{"_id", id}, {"Trade", "Open"}};
}

LotStep lot_step(const Row& row) {
  const Value& status = field(row, "statusofExit");
  const Value& l1 = field(row, "Lot1SOE");
  const Value& l2 = field(row, "Lot2SOE");
  const Value& l3 = field(row, "Lot3SOE");
  LotStep s;
  auto mark = [&](int lot, const char* t, const char* sl, const char* msg) {
    s.lot = lot;
    s.target = t;
    s.stop = sl;
    s.message = msg;
  };
  if (l1.is_null()) {
    if (is_target(status)) mark(1, "Target2", "SL1", "set for Lot 1.1");
    else if (is_stop(status)) mark(1, "Target1", "SL2", "set for Lot 1.2");
    else if (is_exit_time(status)) mark(1, "", "", "set for Lot 1.3");
  } else if (l2.is_null()) {
    if (is_exit_time(status) || is_exit_time(l1)) {
      mark(2, "", "", "set for Exit time ");
    } else if (is_target(l1)) {
      if (is_target(status)) mark(2, "Target3", "SL1", "set for Lot 2.1");
      else if (is_stop(status)) mark(2, "Target2", "SL2", "set for Lot 2.2");
    } else if (is_stop(l1)) {
      if (is_target(status)) mark(2, "Target2", "SL2", "set for Lot 3.1");
      else if (is_stop(status)) mark(2, "Target1", "SL3", "set for Lot 3.2");
    }
  } else if (l3.is_null()) {
    mark(3, "", "", "set for 4 ");
  }
  return s;
}

bool ContReversalTrades(Context& ctx, const Row& ObjNO) {
  ctx.print("ConStrTradeExe... ");
  Row row = ObjNO;  // the lot step's marks are seen by the close test and the printed line
  const Value Exchange = field(row, "Exchange");
  const std::string current_t = core::clock::now_datetime_text();
  const std::string& coll = rows::text_field(row, "TRColl");
  const auto& covered = reversal_views::trade_collections();
  if (std::find(covered.begin(), covered.end(), coll) == covered.end())
    throw RowError("TRColl is not a trade collection the Golden views cover");
  const Document filter = rows::update_filter(row);
  const Value status = field(row, "statusofExit");
  // Never sold or booked at 0 or at no price: the row waits for one.
  const Value& price = field(row, "OptionPrice");
  if (!price.is_number() || price.is_bool() || !(price.number() > 0)) {
    ctx.print("no live price: lot exit waits");
    return true;
  }
  const double premium = price.number();
  const Value LotCount = field(row, "LotCount");
  const bool live = is_text(field(row, "TradeExecution"), "Live Trade");

  const LotStep step = lot_step(row);
  Document marks;
  if (step.lot) {
    marks.append(soe(step.lot), status);
    marks.append(exp_field(step.lot), premium);
    marks.append(extime(step.lot), current_t);
    if (!step.target.empty()) {
      marks.append("FinalTarget", field(row, step.target.c_str()));
      marks.append("FinalSL", field(row, step.stop.c_str()));
    }
  }
  auto apply_marks = [&] {
    if (!step.lot) return;
    ctx.db.collection(coll).update_one(filter, Document{{"$set", Value(marks)}});
    for (const auto& [k, v] : marks) row.set(k, v);
    ctx.print(step.message);
  };
  // What closes the position (its last lot, or the exit time on paper), else the status cleared.
  auto closing_fields = [&](bool closes) {
    if (closes)
      return Document{{"ExitPrice", premium}, {"ExitTime", current_t}, {"Trade", "Close"}, {"statusofExit", status}};
    return Document{{"statusofExit", Value()}};
  };
  auto close_step = [&](bool closes, const char* done) {
    if (closes) ctx.print(rows::line({Value("TRColl: "), Value(coll)}));
    ctx.db.collection(coll).update_one(filter, Document{{"$set", Value(closing_fields(closes))}});
    if (closes) ctx.print(done);
  };
  // Whether the marks of r leave no lot open.
  auto live_close = [&](const Row& r) {
    return (count_is(LotCount, 3) && !field(r, "Lot3SOE").is_null()) ||
           (count_is(LotCount, 2) && !field(r, "Lot2SOE").is_null()) ||
           (count_is(LotCount, 1) && !field(r, "Lot1SOE").is_null());
  };

  if (!live) {
    apply_marks();
    ctx.print(rows::line({Value("Quantity : "), field(row, "Quantity")}));
    ctx.print(
        rows::line({Value("ExitPrice"), Value(premium), Value("ExitTime"), Value(current_t), Value("Trade : Close"),
                    Value("statusofExit"), status, Value(" Lot3SOE: "), field(row, "Lot3SOE"), Value(" Lot2SOE: "),
                    field(row, "Lot2SOE"), Value(" Lot1SOE: "), field(row, "Lot1SOE")}));
    close_step(live_close(row) || is_exit_time(status), "updated for paper status");
    return true;
  }

  // Live: nothing is written before the broker took the sale. A lot of size 0, or a position
  // whose lots are all marked, needs no sale.
  bool needs_sale = false;
  if (step.lot) {
    const Value& size = field(row, lot_size(step.lot));
    needs_sale = !rows::is_zero(size);
  }
  if (!needs_sale) {
    apply_marks();
    close_step(live_close(row), "updated for status");
    return true;
  }
  // Only the refusal path asks whether the script still trades: a script switched off or
  // retired keeps its position managed until it is flat, and is not discontinued again.
  auto script = ctx.db.collection(reversal_views::kScripts)
                    .find_one(Document{{"Username", Value(rows::text_field(row, "Username"))},
                                       {"STG", Value(rows::text_field(row, "Strategy"))},
                                       {"MainSymbol", Value(rows::text_field(row, "MainSymbol"))},
                                       {"GroupN", Value(rows::text_field(row, "GroupN"))},
                                       {"DeleteSignal", false}});
  const Value* trading = script ? script->get("Trading") : nullptr;
  row.set("Trading", trading && core::py::truthy(*trading));
  BrokerSession s = Broradisdata(ctx, row);
  if (!s.usable()) return true;
  OrderArgs a;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.Exchange = Exchange;
  a.Token = field(row, "Token");
  a.cprice = Value(premium);
  a.Quantity = field(row, lot_size(step.lot));
  a.Sym = field(row, "Symbol");
  a.Username = field(row, "Username");
  a.current_t = current_t;
  a.ScalpType = field(row, "Strategy");
  a.secret_key = s.Secret_key;
  a.GroupN = field(row, "GroupN");
  a.ExitDay = field(row, "Product Type");
  a.IPaddress = s.IPaddress;
  // The lot's marks and, after the last lot, the close: one write, booked once the broker
  // holds the sale.
  Row after = row;
  for (const auto& [k, v] : marks) after.set(k, v);
  const bool closes = live_close(after);
  Document set = marks;
  for (auto& [k, v] : closing_fields(closes)) set.append(k, v);
  script_models::Booking booking;
  booking.update_one(ctx.db.collection(coll), filter, Document{{"$set", Value(std::move(set))}});
  const bool TCom =
      SellMOrder(ctx, row, a, booking, "lot " + std::to_string(step.lot)) == script_models::StepOutcome::Booked;
  ctx.print(rows::line({Value("TCom: "), Value(TCom)}));
  if (!TCom) return true;
  ctx.print(step.message);
  if (closes) {
    ctx.print(rows::line({Value("TRColl: "), Value(coll)}));
    ctx.print("updated for status");
  }
  return true;
}

}  // namespace reversal_runner
