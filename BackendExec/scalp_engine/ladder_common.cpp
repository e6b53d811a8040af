#include "BackendExec/scalp_engine/ladder_common.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "BackendExec/scalp_engine/util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace scalp_engine::ladder {
namespace {

using core::Document;
using core::Value;

// A value that goes into a filter stays a value.
Value eq(const Value& v) {
  if (v.is_document() || v.is_array() || v.is_opaque()) return Value(Document{{"$eq", v}});
  return v;
}

// The script's open order records with one tag: the selection OrderStatus asks about.
Document records_filter(const Newscalpclass& ObjNS, const std::string& tag) {
  return Document{{"Username", eq(ObjNS.Username)},
                  {"Symbol", eq(ObjNS.Sym)},
                  {"StrategyType", eq(ObjNS.TargetSelection)},
                  {"Order", "Open"},
                  {"GroupN", eq(ObjNS.GroupN)},
                  {"Reportid", util::text(ObjNS.Dataid)},
                  {"Execution", tag}};
}

double epoch_seconds() { return std::chrono::duration<double>(core::clock::now().time_since_epoch()).count(); }

}  // namespace

Mode mode_of(const Newscalpclass& ObjNS) {
  return Mode{util::is_text(ObjNS.TE, "Live Trade"), util::is_text(ObjNS.OrderType, "Pending")};
}

Quotes quotes(double cprice, double BidPrice, double AskPrice) {
  Quotes q;
  q.last = cprice;
  q.bid = BidPrice > 0 ? BidPrice : cprice;
  q.ask = AskPrice > 0 ? AskPrice : cprice;
  q.ok = q.last > 0 && q.bid > 0 && q.ask > 0 && std::isfinite(q.last + q.bid + q.ask);
  return q;
}

std::vector<Document> open_entries(Newscalpclass& ObjNS) {
  auto rows = util::take_open_rows(ObjNS);
  if (rows.empty() && ObjNS.iLT != 0) {
    // The record counts entries the store no longer holds: the store is the book.
    util::log().warn("Script {} counted {} open entries but holds none; count taken from the store", script_key(ObjNS),
                     ObjNS.iLT);
    ObjNS.iLT = ObjNS.TRColl.count_documents(util::open_rows_filter(ObjNS));
  }
  return rows;
}

double field(const Document& d, const char* name) {
  const Value* v = d.get(name);
  if (!v || !(v->is_number() || v->is_bool())) throw std::invalid_argument(std::string("entry has no number ") + name);
  return util::number_or(*v, 0.0);
}

int64_t total_quantity(const std::vector<Document>& rows) {
  double sum = 0;
  for (const auto& d : rows) sum += field(d, "Quantity");
  return whole(sum);
}

std::optional<Value> newest_open_record(const Db& db, const Newscalpclass& ObjNS, const std::string& tag) {
  auto recs = db.collection("TradeResponse").find(records_filter(ObjNS, tag));
  if (recs.empty()) return std::nullopt;
  const Value* id = recs.back().get("_id");
  if (!id) return std::nullopt;
  return *id;
}

Poll poll(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  Poll p;
  const double current_time = epoch_seconds();
  const int64_t time_difference =
      static_cast<int64_t>(std::trunc(current_time - static_cast<double>(ObjNS.last_order_status_check)));
  if (time_difference < 30) return p;
  auto target = newest_open_record(db, ObjNS, "Target");
  ObjNS.CTStatus = OrderStatus(db, r, ObjNS, "Target");
  auto sl = newest_open_record(db, ObjNS, "SL");
  ObjNS.CSStatus = OrderStatus(db, r, ObjNS, "SL");
  ObjNS.last_order_status_check = static_cast<int64_t>(std::floor(current_time));
  if (ObjNS.CTStatus) p.target = target;
  if (ObjNS.CSStatus) p.sl = sl;
  return p;
}

std::optional<int64_t> record_quantity(const Db& db, const std::optional<Value>& id) {
  if (!id) return std::nullopt;
  auto rec = db.collection("TradeResponse").find_one(Document{{"_id", *id}});
  if (!rec) return std::nullopt;
  const Value* detail = rec->get("Orderdetail");
  if (!detail || !detail->is_string()) return std::nullopt;
  try {
    Value body = core::py::json_loads(detail->as_string());
    if (!body.is_document()) return std::nullopt;
    const Value* qty = body.as_document().get("qty");
    if (!qty || !qty->is_number()) return std::nullopt;
    return whole(qty->number());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

script_models::Booking close_record(const Db& db, const Newscalpclass& ObjNS, const std::optional<Value>& id,
                                    const std::string& current_t) {
  script_models::Booking b;
  if (!id) return b;
  return b.update_one(db.collection("TradeResponse"),
                      Document{{"_id", *id}, {"StrategyType", eq(ObjNS.TargetSelection)}, {"Order", "Open"}},
                      Document{{"$set", Document{{"Order", "Close"}, {"ExitTime", current_t}}}});
}

script_models::Booking close_entries(const Newscalpclass& ObjNS, const std::vector<Document>& rows, double price,
                                     const std::string& current_t) {
  script_models::Booking b;
  core::Array ids;
  for (const auto& d : rows)
    if (const Value* id = d.get("_id")) ids.push_back(*id);
  if (ids.empty()) return b;
  return b.update_many(ObjNS.TRColl, Document{{"_id", Document{{"$in", ids}}}, {"Trade", "Open"}},
                       Document{{"$set", Document{{"ExitPrice", price}, {"ExitTime", current_t}, {"Trade", "Close"}}}});
}

bool trading(const Newscalpclass& ObjNS) { return util::truthy(ObjNS.Trading); }

void pause_200ms() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

std::string now_t() { return core::clock::now_datetime_text(); }

int64_t repeat_count(const Newscalpclass& ObjNS) { return whole(util::number_or(ObjNS.RepeatationCount, 0.0)); }

}  // namespace scalp_engine::ladder
