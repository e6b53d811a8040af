// The candlestick and chart-pattern executors: arm a breakout level from a detected pattern, enter
// when the price breaks it, and manage the open trades.
#include <algorithm>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
#include "BackendExec/pattern_engine/trade_util.h"
#include "BackendExec/pattern_engine/trades.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace pattern_engine {

using core::Document;
using core::Value;

namespace {

// One clock reading serves most of a call, so its time, date and weekday agree. The time text is
// zero-padded, which is why plain string comparison with EntryTime and ExitTime orders correctly,
// provided those use the same form.
struct Now {
  std::string time;  // "%H:%M:%S"
  std::string date;  // "%Y-%m-%d"
  std::string day;   // "Monday"
  int hour = 0, minute = 0;
};

Now read_clock() {
  const core::clock::IndiaTime t = core::clock::india_now();
  return Now{core::clock::clock_text(t), core::clock::iso_day_text(t), t.weekday_name(), t.hour, t.minute};
}

const std::string& text(const Value& v, const char* name) { return util::part(v, name); }

// A list needs an exact day name, while text only has to contain it, so "Monday,Friday" accepts
// both days. Any other type throws, which chart_executor logs and candle_executor passes to its
// caller.
bool working_day(const PatternObj& o, const std::string& day) {
  if (o.WorkingDay.is_array()) {
    for (const Value& d : o.WorkingDay.as_array())
      if (d.is_string() && d.as_string() == day) return true;
    return false;
  }
  if (o.WorkingDay.is_string()) return o.WorkingDay.as_string().find(day) != std::string::npos;
  throw std::invalid_argument("WorkingDay " + core::py::repr(o.WorkingDay) + " is neither a list nor text");
}

bool live(const PatternObj& o) { return util::is_text(o.TE, "Live Trade"); }

// A live script that a refusal has discontinued sends nothing more in this call.
bool stopped(const PatternObj& o) { return live(o) && !core::py::truthy(o.Trading); }

// An entry of the armed pattern: only before ExitTime (the end-of-day exit would close it at
// once), within the trade count, and with the daily gate still open on today's trades.
void fire(const Db& db, PatternObj& o, double CPrice, Redis& r, int64_t& flag, const Value& pattern, const Value& side,
          bool may_enter) {
  // A flag of 1 means the pattern is armed. Each early return below leaves it at 1, so a later
  // tick can still take the breakout.
  if (flag != 1) return;
  // The comparison is strict: with BAPrice at 105, a BUY fires at 105.05 but not at 105. The side
  // comes from the script's settings, not from the detected pattern.
  const bool up = util::is_text(side, "BUY") && CPrice > o.BAPrice.get();
  const bool down = !up && util::is_text(side, "SELL") && CPrice < o.SBPrice.get();
  if (!up && !down) return;
  if (!may_enter || stopped(o)) return;
  // With a TradeCount of 3, entries are possible while Trade is 0, 1 or 2.
  if (!(util::number(o.TradeCount, "TradeCount") > static_cast<double>(o.Trade))) return;
  // MaxPnl is asked only when a profit or loss limit is set. Its answer is stored on the object,
  // so a refusal here also closes the entry gate of later calls and makes manage close open
  // trades.
  if (util::nonzero(o.Profit) || util::nonzero(o.Loss)) {
    o.allow_new_trade = MaxPnl(o, CPrice);
    if (!o.allow_new_trade) return;
  }
  // Only EntryRefused counts as a spent breakout. Any other exception skips the reset below, so
  // the flag stays armed while the error travels to the caller.
  try {
    FirstTrade(db, o, CPrice, r, text(pattern, "Pattern"), side.as_string());
  } catch (const script_models::EntryRefused& e) {
    // The breakout is spent as an entry's would be: the refusal is said once, not on every tick.
    logger().error("{}", e.what());
  }
  flag = 0;
}

// The row's own side; the record's first side for a row that carries none.
bool buy_row(const PatternObj& o, const Document& row) {
  // Any text other than "BUY" counts as a sell; the record's TType decides only when the row has
  // no text side.
  const Value* side = row.get("TradeType");
  if (side && side->is_string()) return side->as_string() == "BUY";
  return util::is_text(o.TType, "BUY");
}

void manage(const Db& db, PatternObj& o, double CPrice, Redis& r, const Now& now, bool with_pattern) {
  std::vector<Document> rows;
  // Rows loaded ahead are used once. Moving the vector out leaves the optional engaged, so without
  // the reset the next call would take the moved-from rows instead of querying the collection.
  if (o.open_rows_ahead) {
    rows = std::move(*o.open_rows_ahead);
    o.open_rows_ahead.reset();
  } else {
    rows = o.TRColl.find(util::open_filter(o, with_pattern));
  }
  if (rows.empty()) return;
  if (util::nonzero(o.Profit) || util::nonzero(o.Loss)) o.allow_new_trade = MaxPnl(o, CPrice);
  const std::string& entry = text(o.EntryTime, "EntryTime");
  const std::string& exit = text(o.ExitTime, "ExitTime");
  // The stop check runs before each row because a refusal during one exit can discontinue a live
  // script; the remaining rows then stay untouched.
  auto exit_all = [&] {
    for (const Document& row : rows) {
      if (stopped(o)) return;
      ExitAllPosition(row, db, o, CPrice, r);
    }
  };
  // The exit time itself is included. Trades that are not intraday are closed here only on their
  // expiry date, compared as year-month-day text.
  if (now.time >= exit && (util::is_text(o.ExitDay, "Intraday") || util::is_text(o.ExpiryDate, now.date.c_str())))
    exit_all();
  // The conditions run left to right, so Redis is asked only for a live script whose iLT is not
  // zero.
  if (o.iLT != 0 && live(o) && !r.exists("BS_" + text(o.Username, "Username")))
    LiveTradeoffExitAllPosition(db, r, o, CPrice);
  if (!o.allow_new_trade && o.iLT != 0) exit_all();
  // The exit time is excluded here, so at that exact second the closing step above applies and
  // ordinary management does not. A closed daily gate also skips this step.
  if (entry <= now.time && exit > now.time && o.allow_new_trade) {
    for (const Document& row : rows) {
      if (stopped(o)) return;
      if (buy_row(o, row)) ConStrTradeBuy(row, db, o, CPrice, r);
      else ConStrTradeSell(row, db, o, CPrice, r);
    }
  }
}

// The % operator truncates toward zero, so a time before the session start would give a negative
// remainder. Here -600 with 900 gives 300.
int64_t floor_mod(int64_t a, int64_t b) {
  int64_t m = a % b;
  return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m;
}

// The period of the detection cadence: the minutes written in the base frame's name.
int64_t period_minutes(const Value& TimeFrame) {
  std::string name = get_timeframe_name(TimeFrame);
  while (!name.empty() && name.back() == 'M') name.pop_back();
  // For "15M" the loop above leaves "15", giving 15. The lower bound of 1 keeps the caller's
  // modulus from being zero, and a name without leading digits makes stoll throw.
  return std::max<int64_t>(1, std::stoll(name));
}

void detect_candles(PatternObj& o, const Db& LiveD) {
  std::vector<std::string> patterns{core::py::str(o.SPattern)};
  if (core::py::truthy(o.SPattern2)) patterns.push_back(core::py::str(o.SPattern2));
  o.PMin = core::clock::india_now().minute;  // the minute is used even when nothing can be read
  // The larger window is loaded so that both rules have enough rows. An unset second pattern still
  // counts as 3, so "Doji" alone waits for three candles although its own window is 1.
  const int window =
      std::max(detector.get_pattern_window_size(o.SPattern), detector.get_pattern_window_size(o.SPattern2));
  const CandleTable df = get_token_dataframe(LiveD, o.TimeFrame, o.Token, window);
  if (df.empty() || static_cast<int>(df.size()) < window) return;
  if (!detector._validate_candle_data(df)) {
    print("Invalid OHLC data in DataFrame, skipping pattern detection");
    return;
  }
  const Candle& sig_bar = df.back();
  const std::string last_dt_str = sig_bar.date.text();
  const std::vector<std::string> hits = detector.detect_candlestick(df, patterns);
  if (hits.empty()) return;
  const core::clock::IndiaTime today = core::clock::india_now();
  const core::clock::IndiaTime bar = sig_bar.date.india();
  const bool is_today = bar.year == today.year && bar.month == today.month && bar.day == today.day;
  // PatternTime keeps a candle that has already armed the script from arming it again after fire
  // has cleared the flag. The date check stops a candle from an earlier day from setting levels
  // for today.
  if (core::py::equals(o.PatternTime, Value(last_dt_str)) || !is_today) return;
  auto found = [&](const Value& name) {
    return name.is_string() && std::find(hits.begin(), hits.end(), name.as_string()) != hits.end();
  };
  // The two flags are separate, but both patterns use the one pair of levels set below, so a new
  // hit on either also moves the levels of the other.
  if (found(o.SPattern)) o.PC = 1;
  if (found(o.SPattern2)) o.PC2 = 1;
  o.BAPrice = sig_bar.high;
  o.SBPrice = sig_bar.low;
  o.PatternTime = Value(last_dt_str);
}

}  // namespace

void candle_executor(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD) {
  PatternObj& o = ObjNP;
  if (!core::py::truthy(o.Trading)) return;
  const Now now = read_clock();
  // A reversal script enters flat or against its one open trade.
  const bool reversal = core::py::equals(o.Reversalexit, Value(true));
  // Without reversal, entry needs iLT at 0; with it, 0 or 1 is accepted. When the gate is open the
  // call follows the entry path and does not reach manage.
  const bool gate =
      ((o.iLT == 0 && core::py::equals(o.Reversalexit, Value(false))) || (reversal && (o.iLT == 0 || o.iLT == 1))) &&
      working_day(o, now.day) && o.allow_new_trade;
  if (!gate) {
    if (!working_day(o, now.day)) return;
    manage(db, o, CPrice, r, now, false);
    return;
  }
  const std::string& entry = text(o.EntryTime, "EntryTime");
  const std::string& exit = text(o.ExitTime, "ExitTime");
  // The exit second passes this check, so detection can still run then, but may_enter is strict
  // and blocks an entry.
  if (!(entry <= now.time && exit >= now.time)) return;

  const int start_h = 9, start_m = (util::is_text(o.Exchange, "MCX") || util::is_text(o.Exchange, "CDS")) ? 0 : 15;
  // Seconds are left out, so a boundary lasts its whole minute. At 10:05 with a 09:15 start this
  // is 3600 - 600 = 3000, a multiple of 300, hence a boundary for a five-minute period.
  const int64_t elapsed = (now.hour - start_h) * 3600 + (now.minute - start_m) * 60;
  // A PMin of -1 allows detection at once, without waiting for a boundary. Afterwards the minute
  // stored by detect_candles limits it to one run per minute, however many ticks arrive.
  const bool boundary = floor_mod(elapsed, 60 * period_minutes(o.TimeFrame)) == 0 || o.PMin == -1;
  if (boundary && o.PMin != core::clock::india_now().minute) detect_candles(o, LiveD);

  const bool may_enter = now.time < exit;
  // The first pattern goes first, and the trade count and daily gate are tested again for the
  // second, so an entry made here can block the next one.
  fire(db, o, CPrice, r, o.PC, o.SPattern, o.TType, may_enter);
  fire(db, o, CPrice, r, o.PC2, o.SPattern2, o.TType2, may_enter);
}

// The whole body sits in one try block, so an error ends this call with a log entry and does not
// reach the caller. The two Db parameters are in the opposite order to candle_executor's.
void chart_executor(PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD, const Db& db) {
  PatternObj& o = ObjNP;
  try {
    if (!core::py::truthy(o.Trading)) return;
    const Now now = read_clock();
    if (o.iLT == 0 && working_day(o, now.day) && o.allow_new_trade) {
      const std::string& entry = text(o.EntryTime, "EntryTime");
      const std::string& exit = text(o.ExitTime, "ExitTime");
      if (!(entry <= now.time && now.time <= exit)) return;
      // Look-backs of 7 and 7 leave the first and last seven rows without a pivot, so 50 candles
      // offer at most 36 pivot candidates.
      const CandleTable token_df = get_token_dataframe(LiveD, o.TimeFrame, o.Token, 50);
      if (token_df.empty()) return;
      const std::string pattern = core::py::str(o.SPattern);
      if (!detector.detect_chart(token_df, {pattern}, 35).empty()) {
        const ChartResults df = detector.chart_results(token_df, pattern);
        if (!df.empty()) {
          const ChartResult& last = df.back();
          // The match's end as the date the store keeps for a candle time (India wall clock).
          const Value last_candle(core::clock::naive_datetime(last.End_pattern.india()));
          // Detection runs on each call that gets this far, so the same match keeps being found.
          // Comparing its end time with PatternTime lets it arm only once.
          if (!core::py::equals(o.PatternTime, last_candle) && last.pattern == pattern) {
            o.PC = 1;
            o.BAPrice = last.High_Price;
            o.SBPrice = last.Low_Price;
            o.PatternTime = last_candle;
          }
        }
      }
      // This runs even when no new match was found, because a pattern armed on an earlier tick may
      // only now reach its level.
      fire(db, o, CPrice, r, o.PC, o.SPattern, o.TType, now.time < exit);
      return;
    }
    if (!working_day(o, now.day)) return;
    manage(db, o, CPrice, r, now, true);
  } catch (const std::exception& e) {
    logger().error("Thread  encountered an error: , TradeExecChartPattern {}", e.what());
  }
}

}  // namespace pattern_engine
