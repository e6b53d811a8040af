// Signal rows: an entry opens a trade for the row's user, an exit signal closes the user's open
// trade of today on the same symbol.
#include "BackendExec/script_models/record_checks.h"
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace signal_runner {

using namespace detail;

bool PassTally::reserve(const std::string& user, const std::string& segment, int64_t open, int64_t running_limit,
                        int64_t today, int64_t day_limit) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t& n = taken_[{user, segment}];
  if (open + n >= running_limit || today + n >= day_limit) return false;
  ++n;
  return true;
}

namespace detail {

namespace {

constexpr const char* kRowFields[] = {"Username", "TType",       "TSymbol", "Token",       "CPrice",   "Lot",
                                      "Segment",  "Exchange",    "Chartid", "StrategyTag", "Planname", "Target",
                                      "SL",       "DayExittime", "Status",  "MaxProfit",   "MaxLoss",  "PaperPnL",
                                      "LivePnL",  "DataSource",  "ExitDay", "Expirydate"};

int64_t count_or_zero(const Document& row, const char* f) {
  const Value* v = row.get(f);
  return v ? static_cast<int64_t>(num(*v, f)) : 0;
}

// Why an entry does not happen, or empty when it does; sets live for the one session test.
std::string entry_refusal(Redis& r, const Document& row, const std::string& CTime, bool& live, PassTally* tally) {
  int64_t open = count_or_zero(row, "TradeOpen"), today = count_or_zero(row, "PerdayTrade");
  int64_t running = count_or_zero(row, "RunningTrade"), per_day = count_or_zero(row, "TradeCount");
  const Value& exit_time = need(row, "DayExittime");
  if (!exit_time.is_string()) throw std::invalid_argument("DayExittime is not text");
  if (!(per_day > today)) return "day trade count reached";
  if (!(running > open)) return "open trade limit reached";
  if (!(exit_time.as_string() >= CTime)) return "day exit time passed";
  const Value& lot = need(row, "Lot");
  if ((lot.is_number() || lot.is_bool()) && num(lot, "Lot") == 0) return "no lot";
  const std::string user = text(need(row, "Username"));
  live = r.exists("BS_" + user);
  const Value& status = need(row, "Status");
  bool allowed = user == "Admin" || is_text(status, "Off") || (is_text(status, "On") && live);
  if (!allowed) return "not allowed by status";
  const Value& rel = need(row, live ? "LivePnL" : "PaperPnL");
  double pnl = rel.is_null() ? 0 : num(rel, "PnL");
  double max_profit = num(need(row, "MaxProfit"), "MaxProfit"), max_loss = num(need(row, "MaxLoss"), "MaxLoss");
  if (!((max_profit == 0 || pnl <= max_profit) && (max_loss == 0 || pnl >= -max_loss))) return "day limit reached";
  if (tally && !tally->reserve(user, text(need(row, "Segment")), open, running, today, per_day))
    return "limit reached by this pass's entries";
  return {};
}

// Why the signal's row can be traded by nobody: a side other than "BUY" or "SELL" (the view sets
// its levels as a buy's while every profit formula counts it as a sale), a live price not above 0,
// a lot below 1 (a Fund below the price, or below 0), a level no price reaches (0 is no level), or
// a day limit of the user's settings that is no number (no P&L can be held against it).
std::optional<std::string> untradable(const Document& row) {
  const Value& side = need(row, "TType");
  if (!is_text(side, "BUY") && !is_text(side, "SELL"))
    return "TType " + core::py::repr(side) + " is neither BUY nor SELL";
  double price = 0, lot = 0, target = 0, sl = 0;
  const std::pair<const char*, double*> numbers[] = {
      {"CPrice", &price}, {"Lot", &lot}, {"Target", &target}, {"SL", &sl}};
  for (auto [name, out] : numbers) {
    try {
      *out = as_float(need(row, name));
    } catch (const std::exception&) {
      return std::string(name) + " is not a number";
    }
  }
  if (auto why = script_models::entry_fault(price, {})) return "CPrice: " + *why;
  if (auto why = script_models::count_fault(lot, script_models::ZeroCount::Refused)) return "Lot " + *why;
  if (lot < 1) return "Lot " + core::py::repr_float(lot) + " is below 1";
  for (auto [name, level] : {std::pair<const char*, double>{"target", target}, {"stop", sl}})
    if (level != 0)
      if (auto why = script_models::entry_fault(price, {{name, level}})) return why;
  for (const char* limit : {"MaxProfit", "MaxLoss"}) {
    const Value& v = need(row, limit);
    if (!v.is_number() && !v.is_bool()) return std::string(limit) + " is not a number";
  }
  return std::nullopt;
}

Document trade_document(const Claim& c, const Document& row, const std::string& current_t, bool live) {
  Value target = need(row, "Target"), sl = need(row, "SL");
  if (num(target, "Target") != 0 && num(sl, "SL") != 0) {
    target = Value(core::py::round_to_tick(as_float(target)));
    sl = Value(core::py::round_to_tick(as_float(sl)));
  }
  return Document{{"_id", c.trade_id},
                  {"Symbol", need(row, "TSymbol")},
                  {"ETime", current_t},
                  {"EPrice", as_float(need(row, "CPrice"))},
                  {"ExitTime", ""},
                  {"ExitPrice", int32_t{0}},
                  {"TradeType", need(row, "TType")},
                  {"Quantity", int_value(as_int(need(row, "Lot")))},
                  {"Exchange", need(row, "Exchange")},
                  {"Trade", "Open"},
                  {"Target", target},
                  {"SL", sl},
                  {"Username", need(row, "Username")},
                  {"Stretegy", "ChartingPlatform"},
                  {"PnL", int32_t{0}},
                  {"Segment", need(row, "Segment")},
                  {"Token", need(row, "Token")},
                  {"DayExittime", need(row, "DayExittime")},
                  {"ManuallyExit", false},
                  {"Chartid", need(row, "Chartid")},
                  {"ExitId", ""},
                  {"StrategyTag", need(row, "StrategyTag")},
                  {"Planname", need(row, "Planname")},
                  {"DataSource", need(row, "DataSource")},
                  {"ExitDay", need(row, "ExitDay")},
                  {"Expirydate", need(row, "Expirydate")},
                  {"TradeMode", live ? "LiveTrade" : "PaperTrade"}};
}

}  // namespace

void run_entry(const Db& db, Redis& r, Claim& c, PassTally* tally) {
  const Document& row = need(c.intent, "row").as_document();
  const std::string current_t = need(c.intent, "current_t").as_string();
  if (c.step == "claimed") {
    if (auto why = untradable(row)) {
      logger().warn("Charting signal {} is not entered for {}: {}", c.unique_key, c.username, *why);
      complete_claim(db, c, "no entry: " + *why);
      return;
    }
    bool live = false;
    std::string why = entry_refusal(r, row, need(c.intent, "CTime").as_string(), live, tally);
    if (!why.empty()) {
      complete_claim(db, c, "no entry: " + why);
      return;
    }
    Document trade = trade_document(c, row, current_t, live);
    claim_step(db, c, "decided", Document{{"intent.trade", trade}, {"intent.live", live}});
    c.intent.set("trade", trade);
    c.intent.set("live", live);
  }
  const Document& trade = need(c.intent, "trade").as_document();
  const bool live = need(c.intent, "live").as_bool();
  if (c.step == "decided" && live) {
    script_models::Booking booking;
    booking.insert(db.collection("ChartingTradeReport"), trade);
    booking.insert(db.collection("LiveTradeRecord"), event_record(c.record_id, trade, current_t));
    switch (place_claim_order(db, r, c, row, need(row, "CPrice"), need(row, "Lot"), booking, "entered")) {
      case ClaimOrder::Booked:
        return;
      case ClaimOrder::Refused:
        // The book follows the broker: no trade, no billed event record.
        logger().warn("Entry order of {} for signal {} refused: no trade booked", c.username, c.unique_key);
        complete_claim(db, c, "refused");
        return;
      case ClaimOrder::NotSent:
        // Nothing reached the broker: decided afresh, on the prices of a later pass.
        claim_step(db, c, "claimed");
        fail_claim(db, c, "entry order not taken");
        return;
      default:
        mark_unknown(db, c);
        return;
    }
  }
  if (c.step == "decided" || c.step == "ordered") {
    insert_trade(db, trade);
    claim_step(db, c, "booked");
  }
  if (c.step == "booked") {
    insert_event(db, live, c.record_id, trade, current_t);
    complete_claim(db, c, "entered");
  }
}

void run_exit_signal(const Db& db, Redis& r, Claim& c) {
  const Document& row = need(c.intent, "row").as_document();
  const std::string current_t = need(c.intent, "current_t").as_string();
  if (c.step == "claimed") {
    std::string base = text(need(row, "TType"));
    for (size_t p; (p = base.find("EXIT")) != std::string::npos;) base.erase(p, 4);
    auto india = core::clock::india_now();
    std::string today = core::clock::day_text(india), tomorrow = core::clock::day_text(core::clock::add_days(india, 1));
    Document filter{{"Symbol", eq(need(row, "TSymbol"))},
                    {"Username", eq(need(row, "Username"))},
                    {"Trade", "Open"},
                    {"ETime", Document{{"$gte", today}, {"$lt", tomorrow}}},
                    {"TradeType", base},
                    {"StrategyTag", eq(need(row, "StrategyTag"))}};
    core::mongo::FindOptions o;
    o.projection = Document{{"_id", int32_t{1}}};
    auto trade = db.collection("ChartingTradeReport").find_one(filter, o);
    if (!trade || !trade->at("_id").is_object_id()) {
      complete_claim(db, c, "no open trade");
      return;
    }
    claim_step(db, c, "found", Document{{"intent.trade_id", trade->at("_id")}});
    c.intent.set("trade_id", trade->at("_id"));
  }
  if (c.step != "found") return;
  core::ObjectId id = need(c.intent, "trade_id").as_object_id();
  Document intent{
      {"path", "EXIT"}, {"CPrice", need(row, "CPrice")}, {"ExitId", need(row, "Chartid")}, {"current_t", current_t}};
  auto close = acquire_claim(db, c.username, id.hex(), "CLOSE", intent, id);
  if (!close) {
    auto held = db.collection("processed_charting_signals")
                    .find_one(Document{{"username", c.username}, {"unique_key", id.hex()}, {"action", "CLOSE"}});
    if (held && is_text(held->at("status"), "RELEASED")) {
      fail_claim(db, c, "close of the trade waits for its retry");
      return;
    }
    complete_claim(db, c, "closed by another path");
    return;
  }
  CloseOutcome out;
  try {
    out = run_close(db, r, *close);
  } catch (...) {
    fail_claim(db, *close, "close failed");  // taken up by a later recovery, as the signal's claim is
    throw;
  }
  if (out == CloseOutcome::Released) {
    fail_claim(db, c, "close of the trade waits for its retry");
    return;
  }
  complete_claim(db, c,
                 out == CloseOutcome::Done      ? "closed"
                 : out == CloseOutcome::Unknown ? "exit order outcome unknown"
                                                : "not open");
}

namespace {

// The token's live price, 0 when there is none that is a number.
double live_price(const Db& db, const Value& token) {
  Value p = checkprice(token, db.collection("LivePrice"));
  return p.is_number() ? p.number() : 0;
}

}  // namespace

std::optional<std::string> refresh_claim(const Db& db, Redis& r, Claim& c, const std::string& current_t) {
  c.intent.set("current_t", current_t);
  c.intent.set("CTime", core::clock::now_clock_text());
  if (c.action == "CLOSE") {
    auto trade = db.collection("ChartingTradeReport").find_one(Document{{"_id", c.trade_id}});
    if (!trade) return std::nullopt;  // run_close completes it
    if (!opentotrade(r, text(need(*trade, "Exchange")))) return "market closed: waits";
    double price = live_price(db, need(*trade, "Token"));
    if (!(price > 0)) return "no live price: waits";
    c.intent.set("CPrice", price);
    c.intent.erase("PnL");  // valued at this price
    return std::nullopt;
  }
  if (c.action != "ENTRY") return std::nullopt;
  Document row = need(c.intent, "row").as_document();
  if (!opentotrade(r, text(need(row, "Exchange")))) return "market closed: waits";
  double price = live_price(db, need(row, "Token"));
  if (!(price > 0)) return "no live price: waits";
  // The levels stand at the same distance from the entry price as the signal set them.
  double moved = price - as_float(need(row, "CPrice"));
  for (const char* level : {"Target", "SL"}) {
    double v = as_float(need(row, level));
    if (v != 0) row.set(level, v + moved);
  }
  row.set("CPrice", price);
  auto trades = db.collection("ChartingTradeReport");
  Document mine{{"Username", c.username}, {"Segment", eq(need(row, "Segment"))}};
  Document open = mine, today = mine;
  open.append("Trade", "Open");
  std::string day = current_t.substr(0, 10);  // "2026.12.28"
  for (size_t p = 0; (p = day.find('.', p)) != std::string::npos; p += 2) day.insert(p, "\\");
  today.append("ETime", Document{{"$regex", "^" + day}});
  row.set("TradeOpen", int_value(trades.count_documents(open)));
  row.set("PerdayTrade", int_value(trades.count_documents(today)));
  c.intent.set("row", row);
  c.intent.erase("trade");
  c.intent.erase("live");
  c.step = "claimed";
  return std::nullopt;
}

std::string signal_action(const Document& row) {
  return text(need(row, "TType")).find("EXIT") != std::string::npos ? "EXIT" : "ENTRY";
}

}  // namespace detail

bool consume_when_claimed(const Db& db, const Value& chartid, const std::string& action,
                          const std::set<std::string>& users) {
  core::Array names;
  for (const auto& u : users) names.push_back(Value(u));
  int64_t held =
      db.collection("processed_charting_signals")
          .count_documents(
              Document{{"unique_key", key_text(chartid)}, {"action", action}, {"username", Document{{"$in", names}}}});
  if (held < static_cast<int64_t>(users.size())) return false;
  db.collection("ChartingPlatform")
      .update_one(Document{{"_id", eq(chartid)}}, Document{{"$set", Document{{"Trading", false}}}});
  return true;
}

void process_single_signal(const Db& db, Redis& r, const Document& row, const std::string& current_t,
                           const std::string& CTime, PassTally* tally) {
  std::optional<Claim> claim;
  try {
    for (const char* f : kRowFields) need(row, f);
    if (!opentotrade(r, text(need(row, "Exchange")))) return;
    const std::string user = text(need(row, "Username"));
    const std::string action = signal_action(row);
    const Value& user_v = need(row, "Username");
    if (!user_v.is_string()) throw std::invalid_argument("Username is not text");
    Document intent{{"row", row}, {"current_t", current_t}, {"CTime", CTime}};
    claim = acquire_claim(db, user, key_text(need(row, "Chartid")), action, intent);
    if (!claim) return;
    if (action == "ENTRY") {
      run_entry(db, r, *claim, tally);
    } else {
      run_exit_signal(db, r, *claim);
    }
  } catch (const std::exception& e) {
    const Value* u = row.get("Username");
    logger().error("process_single_signal failed for {}: {}", u ? text(*u) : "None", e.what());
    if (claim) fail_claim(db, *claim, e.what());
  }
}

}  // namespace signal_runner
