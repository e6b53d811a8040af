#pragma once
// The candle series: one instrument's 1-minute candles, read from the live database's
// "1M_<token>" view (computed by the feed from the token's ticks), cleaned, cut before the bar
// that is still forming and aggregated into the bars of a script's time frame.
//
// The candle table is our own: rows of an India-time minute and five doubles, oldest first,
// read by position; a missing value is NaN, so every comparison with it is false.
//
// get_token_dataframe runs on the pattern worker threads (candlestick and chart), each for its
// own scripts; it keeps no state and shares only the live database client. It catches every
// failure itself: it prints "Error fetching candlestick data: <reason>" to standard output and
// returns an empty table. resample_dataframe and get_timeframe_name catch nothing.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace pattern_engine {

// An India wall-clock minute, counted from 1970-01-01 00:00 India time. Written as text it reads
// "YYYY-MM-DD HH:MM:SS" with seconds 00, as the candle tables' `date` prints.
struct Minute {
  int64_t minutes = 0;

  static Minute from_india(const core::clock::IndiaTime& t);  // seconds and below dropped
  static Minute of(core::clock::TimePoint utc);               // the minute holding an instant
  // "%Y-%m-%d %H:%M", the view's _id; throws core::clock::ParseError otherwise.
  static Minute parse(std::string_view text);

  core::clock::IndiaTime india() const;
  core::clock::TimePoint utc() const;  // the minute's start as an instant
  std::string text() const;            // "2026-12-28 09:15:00"
  int minute_of_day() const;           // 0..1439
  Minute day_start() const;            // 00:00 of the same India day

  Minute operator+(int64_t m) const { return Minute{minutes + m}; }
  auto operator<=>(const Minute&) const = default;
};

// One bar: its start and its five values (NaN when missing).
struct Candle {
  Minute date;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
};

// Bars in ascending time, oldest first; positions count from 0 for the oldest.
using CandleTable = std::vector<Candle>;

// The value columns, in this order.
inline constexpr std::string_view required_cols[] = {"open", "high", "low", "close", "volume"};

// The accepted time frames (upper-cased text) and their bar lengths in minutes.
inline constexpr std::pair<std::string_view, int> tf_map[] = {
    {"1M", 1},   {"3M", 3},  {"5M", 5},   {"10M", 10}, {"15M", 15}, {"30M", 30},
    {"45M", 45}, {"1H", 60}, {"2H", 120}, {"3H", 180}, {"4H", 240},
};

// The bar length of a time frame, looked up with its upper-cased text; nullopt when tf_map has
// no such key.
std::optional<int> bar_minutes(std::string_view timeframe);

// The start of the bar holding `at` for bars of `length` minutes aligned to India midnight:
// 00:00 + floor(minute of day / length) x length.
Minute bar_start(Minute at, int length);

// "1M" for every text: the one stored granularity, the prefix of every candle view's name.
// Throws std::invalid_argument for a value that is not text.
std::string get_timeframe_name(const core::Value& timeframe);

// Aggregates 1-minute rows into bars of the time frame's length (tf_map, upper-cased; any other
// text gives 1-minute bars): each minute goes to the bar starting at India midnight +
// floor(minute of day / L) x L, labelled by that start; open of the bar's earliest row, highest
// high, lowest low, close of its latest row, summed volume; a missing value plays no part in its
// column. Bars without rows do not appear. Rows may come in any order; an empty table comes back
// unchanged.
CandleTable resample_dataframe(CandleTable df, std::string_view timeframe);

// The newest `limit` bars of `timeframe` for `token` from LiveD's "1M_<token>" view, oldest
// first, or an empty table (after the error line) when something fails.
//   - token: a whole number, as an integer or as text of digits; anything else fails before a
//     view is named.
//   - timeframe: text; upper-cased, it must be a key of tf_map ("2M", "D", "6H" fail).
//   - One aggregation reads the newest (limit + 1) x L candles. A view that does not exist or
//     holds nothing gives an empty table and no message.
//   - A minute is dropped when a price is missing, not a number, or not above 0, when its high is
//     below the larger or its low above the smaller of open and close, or when its volume is
//     negative; a missing volume counts 0. Numeric text counts as its number.
//   - exclude_current: the clock (core::clock::now) is read once and the bar holding that
//     moment, still forming, is left out (bars of the same alignment as resample_dataframe's).
//   - Bad documents are skipped silently; a view _id that is not a minute's text is a failure.
CandleTable get_token_dataframe(const core::mongo::Database& LiveD, const core::Value& timeframe,
                                const core::Value& token, int64_t limit = 100, bool exclude_current = true);

// The steps of get_token_dataframe, for its tests and the pattern runtime.

// Why get_token_dataframe refused its arguments.
class SeriesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The view name's token text: the decimal digits of a positive whole number given as an integer,
// an integral double or a text of digits; throws SeriesError otherwise.
std::string token_text(const core::Value& token);

// A value of a view document as a number: numbers as they are, text holding a finite decimal
// number as that number (blanks around it allowed), anything else (missing, null, other text,
// other kinds) NaN.
double to_number(const core::Value* v);

// The candle of one view document, or nullopt when a cleaning rule drops it. Throws
// core::clock::ParseError (or std::invalid_argument) when _id is not a minute's text.
std::optional<Candle> clean_candle(const core::Document& doc);

}  // namespace pattern_engine
