// Incoming frames: tick intake onto the queues, the connection acknowledgement, the ATM strike
// step and the on-demand check; and the ATM strike step itself.
#include <cfenv>
#include <cmath>

#include "DataFeed/noren_ticks/feed.h"
#include "core/py/py.h"

namespace noren_ticks {

namespace {

// Python's float() of a parsed JSON value.
double to_double(const core::Value& v) {
  // Text goes through to_float, so "22000.50" gives 22000.5. Null and other unlisted types throw;
  // in on_message the price loop is outside its try, so such a price ends the whole message.
  switch (v.type()) {
    case core::Value::Type::Int32:
    case core::Value::Type::Int64:
      return static_cast<double>(v.integer());
    case core::Value::Type::Double:
      return v.as_double();
    case core::Value::Type::Bool:
      return v.as_bool() ? 1.0 : 0.0;
    case core::Value::Type::String:
      return core::py::to_float(v.as_string());
    default:
      throw core::py::TypeError(std::string("float() argument must be a string or a number, not '") + v.type_name() +
                                "'");
  }
}

int64_t to_integer(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::Int32:
    case core::Value::Type::Int64:
      return v.integer();
    case core::Value::Type::Double:
      return core::py::to_int(v.as_double());
    case core::Value::Type::Bool:
      return v.as_bool() ? 1 : 0;
    case core::Value::Type::String:
      return core::py::to_int(v.as_string());
    default:
      throw core::py::TypeError("int() of a value that is not a number");
  }
}

double epoch_seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace

// Runs intake, acknowledgement, ATM step and on-demand check in that order. An exception in one
// skips the rest, so a bad frame leaves the Redis requests unread for a later message.
void on_message(Feed& f, const std::string& message, const std::function<void(const std::string&)>& send) {
  core::Value parsed = core::py::json_loads(message);
  if (!parsed.is_document()) throw core::py::TypeError("message is not a JSON object");
  const core::Document& data = parsed.as_document();

  // "bp1" or "sp1" alone does not make a tick, nor does a frame without "ft". Such frames leave
  // LAST_DATA_TIME as it was, so they do not hide a stall from the watchdog.
  bool is_tick = data.contains("tk") && data.contains("ft") &&
                 (data.contains("lp") || data.contains("v") || (data.contains("bp1") && data.contains("sp1")));
  if (is_tick) {
    TimePoint t = f.clock.now();
    f.LAST_DATA_TIME = epoch_seconds(t);
    if (f.TD == 1) {
      core::Document tick_copy;
      tick_copy.append("tk", data.at("tk"));
      tick_copy.append("timestamp", core::clock::naive_datetime(core::clock::to_india(t)));
      for (const char* k : {"lp", "v", "bp1", "sp1", "bq1", "sq1"})
        if (const core::Value* v = data.get(k)) tick_copy.append(k, *v);
      // try_put does not wait: with the queue full this newest tick is dropped and counted, and
      // the price update below is still tried.
      if (!f.TICK_QUEUE.try_put(std::move(tick_copy))) {
        int64_t dropped;
        {
          std::lock_guard lk(f.STATS_LOCK);
          f.STATS.ticks_dropped++;
          f.STATS.queue_full_count++;
          dropped = f.STATS.ticks_dropped;
        }
        // Once per monitor period (it sets the count back); the monitor's line gives the total.
        if (dropped == 100) f.log->warn("Queue full! Dropped {} ticks. Queue size: {}", dropped, f.TICK_QUEUE.size());
      }
      // A price of 0 is no quote (an instrument not traded yet, an empty side of the book): it is
      // left out, so LivePrice keeps the last real one.
      core::Document update_fields;
      // The test is on the converted number, so the text "0" is left out as well: "lp" "0", "bp1"
      // 0 and "sp1" "101.5" yield AskPrice alone.
      for (auto [source, field] : {std::pair{"lp", "Price"}, {"bp1", "BidPrice"}, {"sp1", "AskPrice"}})
        if (const core::Value* v = data.get(source))
          if (double price = to_double(*v); price != 0) update_fields.append(field, price);
      if (!update_fields.empty()) {
        try {
          PriceUpdate u{to_integer(data.at("tk")), std::move(update_fields)};
          if (!f.LIVEPRICE_QUEUE.try_put(std::move(u))) {
            std::lock_guard lk(f.STATS_LOCK);
            f.STATS.liveprice_dropped++;
          }
        } catch (const std::exception&) {
          // A token that is not a number: the price update is lost.
        }
      }
    } else if (f.STime1 && t >= *f.STime1) {
      // The tick that opens the gate is not queued itself; queueing begins with the next one.
      // While STime1 is unset, this branch cannot open it.
      f.TD = 1;
      f.log->info("Trading data processing enabled (TD = 1)");
    }
  }

  const core::Value* s = data.get("s");
  if (s && s->is_string() && s->as_string() == "OK") {
    f.log->info("Subscription acknowledged: {}", core::py::str(parsed));
    // A raised flag makes the next usable tick of each index roll its strikes at the current ATM,
    // whatever the distance from prev_atm.
    for (auto& ix : f.index) ix.sub = true;
    if (f.weekday < 6 && f.now >= at_time_of_day(f.now, 8, 59, 57) && f.now <= at_time_of_day(f.now, 23, 59, 0)) {
      std::string channel = build_initial_channel_and_views(f);
      send(subscribe_message(channel));
      f.log->info("Initial subscription sent for {} tokens", f.TokenList.size());
      // The requests of earlier connections, which the broker forgot with them.
      if (std::string again = requested_channel(f); !again.empty()) {
        send(subscribe_message(again));
        f.log->info("Subscribed again to requested tokens: {}", again);
      }
    }
  }

  atm_step(f, data, send);
  CheckNewScript(f, send);
}

namespace {

// One row of the index table. The member pointers are resolved against the Feed at each tick, so
// tokens and expiries picked after program start are the ones used.
struct IndexSpec {
  Index idx;
  int64_t Feed::*token;
  // Grid for detecting a move, while step is the strike distance and the grid for centring the
  // strikes. BANKNIFTY at 52260 has a move ATM of 52250 and a roll ATM of 52300.
  int move_grid;
  int step;
  ContractTable Feed::*table;
  const char* symbol;
  std::vector<std::string> Feed::*expiries;
  const char* segment;
  bool bankex_price;
};

const IndexSpec kIndices[] = {
    {NF, &Feed::NFToken, 50, 50, &Feed::nfodata, "NIFTY", &Feed::ExpN, "NFO", false},
    {BN, &Feed::BNToken, 50, 100, &Feed::nfodata, "BANKNIFTY", &Feed::ExpBN, "NFO", false},
    {FN, &Feed::FNToken, 50, 50, &Feed::nfodata, "FINNIFTY", &Feed::ExpFN, "NFO", false},
    {MN, &Feed::MNToken, 50, 25, &Feed::nfodata, "MIDCPNIFTY", &Feed::ExpMN, "NFO", false},
    {BK, &Feed::BKToken, 100, 100, &Feed::bfodata, "BANKEX", &Feed::ExpBK, "BFO", true},
    {SS, &Feed::SSToken, 100, 100, &Feed::bfodata, "SENSEX", &Feed::ExpSS, "BFO", false},
};

// Subscribes the CE and PE contracts within five steps of ATM in one frame. Tokens already in
// TokenList are skipped: after a roll at 24000, one at 24300 adds only strikes 24300 to 24550.
void roll(Feed& f, const IndexSpec& ix, int64_t ATM, const std::function<void(const std::string&)>& send) {
  std::vector<double> IOStrike;
  // Eleven strikes: ATM 24000 and step 50 give 23750 to 24250. Whole numbers of this size are
  // exact in a double, so the search below can compare with ==.
  for (int i = -5; i <= 5; i++) IOStrike.push_back(static_cast<double>(ATM + int64_t{i} * ix.step));
  const auto& expiries = f.*ix.expiries;
  std::string channel;
  for (const auto& row : f.*ix.table) {
    if (row.symbol != ix.symbol || (row.option_type != "CE" && row.option_type != "PE")) continue;
    if (!row.strike || std::find(IOStrike.begin(), IOStrike.end(), *row.strike) == IOStrike.end()) continue;
    if (std::find(expiries.begin(), expiries.end(), row.expiry) == expiries.end()) continue;
    if (!row.token) throw core::py::ValueError("contract row without a token");
    std::string tok = std::to_string(*row.token);
    if (std::find(f.TokenList.begin(), f.TokenList.end(), tok) != f.TokenList.end()) continue;
    f.TokenList.push_back(tok);
    channel += channel_entry(ix.segment, tok);
  }
  if (!channel.empty()) {
    send(subscribe_message(channel));
    f.log->debug("Subscribed {} strikes:{}", ix.symbol, channel);
  }
  // Lowered also when no contract was new; otherwise each further tick would scan the table again.
  f.index[ix.idx].sub = false;
}

}  // namespace

void atm_step(Feed& f, const core::Document& data, const std::function<void(const std::string&)>& send) {
  TimePoint currenttime = f.clock.now();
  // The bounds fall on the date of f.now and the tested time comes from the clock, so 10:00 on the
  // following day is outside. Both ends are included.
  if (!(f.weekday < 6 && currenttime >= at_time_of_day(f.now, 9, 14, 57) &&
        currenttime <= at_time_of_day(f.now, 15, 30, 0)))
    return;
  const core::Value* tk = data.get("tk");
  if (!tk || !tk->is_string()) return;
  for (const auto& ix : kIndices) {
    if (tk->as_string() != std::to_string(f.*ix.token)) continue;
    IndexState& st = f.index[ix.idx];
    std::optional<int64_t> move_atm, roll_atm;
    if (ix.bankex_price) {
      bool has_lp = data.contains("lp");
      if (!has_lp && !(data.contains("bp1") && data.contains("sp1"))) continue;
      double lp = has_lp ? to_double(data.at("lp")) : 0.0;
      std::optional<int64_t> atm;
      if (lp == 0) {
        double buy_depth = data.contains("bp1") ? to_double(data.at("bp1")) : 0.0;
        double sell_depth = data.contains("sp1") ? to_double(data.at("sp1")) : 0.0;
        double price = (buy_depth + sell_depth) * 0.5;
        if (price > 0) atm = atm_of(price, 100);
      } else if (lp > 0) {
        atm = atm_of(lp, 100);
      }
      // No usable price leaves prev_atm and a raised flag untouched, so the roll waits for a later
      // tick.
      if (!atm) continue;
      move_atm = roll_atm = atm;
    } else {
      const core::Value* lp = data.get("lp");
      if (!lp) continue;
      double p = to_double(*lp);
      move_atm = atm_of(p, ix.move_grid);
      roll_atm = atm_of(p, ix.step);
    }
    if (!st.sub) {
      // The first tick with the flag down only sets the reference. From 24000, a tick at 24250
      // does nothing, while 24300 raises the flag, becomes the new reference and rolls at once.
      if (!st.prev_atm) st.prev_atm = *move_atm;
      if (std::llabs(*move_atm - *st.prev_atm) >= 300) {
        st.sub = true;
        st.prev_atm = *move_atm;
      }
    }
    if (st.sub) roll(f, ix, *roll_atm, send);
  }
}

}  // namespace noren_ticks
