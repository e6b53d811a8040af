// The candle series: minutes, bar alignment, resampling and the one read of a token's view.
#include "BackendExec/pattern_engine/candles.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace pattern_engine {

namespace {

constexpr int64_t kDayMinutes = 1440;
// Marks a value that is missing or unreadable. Comparisons with it are false, which clean_candle
// relies on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rounds down where plain division rounds toward zero: -1 / 1440 is 0, but the day before the
// epoch has to be -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- Minutes ---------------------------------------------------------------------------------

Minute Minute::from_india(const core::clock::IndiaTime& t) {
  core::clock::IndiaTime whole = t;
  whole.second = 0;
  whole.millisecond = 0;
  return of(core::clock::from_india(whole));
}

// The offset is added before rounding, so minutes are counted on the India clock and a day begins
// at midnight there, which is 18:30 UTC. utc() takes the same offset off again.
Minute Minute::of(core::clock::TimePoint utc) {
  auto m = std::chrono::floor<std::chrono::minutes>(utc + core::clock::kIndiaOffset);
  return Minute{m.time_since_epoch().count()};
}

// The format read here has no seconds, whereas text() writes them.
Minute Minute::parse(std::string_view text) { return from_india(core::clock::parse(text, "%Y-%m-%d %H:%M")); }

core::clock::TimePoint Minute::utc() const {
  return core::clock::TimePoint(std::chrono::minutes(minutes) - core::clock::kIndiaOffset);
}

core::clock::IndiaTime Minute::india() const { return core::clock::to_india(utc()); }

std::string Minute::text() const { return core::clock::format(india(), "%Y-%m-%d %H:%M:%S"); }

// For minute -1 the floor gives day -1, so the result is -1 + 1440 = 1439, the last minute of that
// day. It stays within 0 to 1439.
int Minute::minute_of_day() const { return static_cast<int>(minutes - floor_div(minutes, kDayMinutes) * kDayMinutes); }

Minute Minute::day_start() const { return Minute{floor_div(minutes, kDayMinutes) * kDayMinutes}; }

// ---- Time frames -------------------------------------------------------------------------------

std::optional<int> bar_minutes(std::string_view timeframe) {
  // The text is put in upper case before the lookup, so a name in tf_map must be in upper case to
  // be found.
  std::string key = upper(timeframe);
  for (const auto& [name, length] : tf_map)
    if (name == key) return length;
  return std::nullopt;
}

// Bars are aligned to midnight and start afresh each day. With a length of 5, 09:17 is minute 557,
// 557 / 5 * 5 is 555, and the bar starts at 09:15. The length must not be 0.
Minute bar_start(Minute at, int length) {
  Minute day = at.day_start();
  return day + (at.minute_of_day() / length) * length;
}

// Every time frame is served from the one-minute collection and longer bars are built by
// resampling, so the text decides nothing here except that it must be text.
std::string get_timeframe_name(const core::Value& timeframe) {
  if (!timeframe.is_string()) throw std::invalid_argument("the time frame is not text");
  return "1M";
}

// ---- Resampling --------------------------------------------------------------------------------

CandleTable resample_dataframe(CandleTable df, std::string_view timeframe) {
  if (df.empty()) return df;
  // An unknown time frame falls back to one-minute bars here, while read_series rejects it before
  // it gets this far.
  const int length = bar_minutes(timeframe).value_or(1);
  // The sort is stable, so rows of the same minute keep their order, which decides the bar's open
  // and close.
  std::stable_sort(df.begin(), df.end(), [](const Candle& a, const Candle& b) { return a.date < b.date; });

  CandleTable bars;
  size_t i = 0;
  // A bar's date is taken from the row at i, so the inner loop consumes at least that row and the
  // outer loop ends. Periods without rows produce no bar, so gaps stay gaps.
  while (i < df.size()) {
    Candle bar;
    bar.date = bar_start(df[i].date, length);
    bar.open = bar.high = bar.low = bar.close = kNaN;
    bar.volume = 0;  // a sum over nothing is 0
    for (; i < df.size() && bar_start(df[i].date, length) == bar.date; ++i) {
      const Candle& row = df[i];
      // The open is the first one that is not NaN, while the close is overwritten up to the last.
      // High and low start as NaN, so the first real value has to be accepted without a
      // comparison.
      if (std::isnan(bar.open)) bar.open = row.open;
      if (!std::isnan(row.close)) bar.close = row.close;
      if (!std::isnan(row.high) && (std::isnan(bar.high) || row.high > bar.high)) bar.high = row.high;
      if (!std::isnan(row.low) && (std::isnan(bar.low) || row.low < bar.low)) bar.low = row.low;
      if (!std::isnan(row.volume)) bar.volume += row.volume;
    }
    bars.push_back(bar);
  }
  return bars;
}

// ---- Reading the view --------------------------------------------------------------------------

std::string token_text(const core::Value& token) {
  // Accepts 41, 41.0 and "41", and rejects 41.5, 0, negative numbers and text made of zeros.
  // Doubles stop at 9.0e15, below the point where whole numbers are no longer exact. Text is
  // returned unchanged, so "0041" names a different collection from 41.
  if (token.is_integer()) {
    int64_t t = token.integer();
    if (t > 0) return std::to_string(t);
  } else if (token.is_double()) {
    double d = token.as_double();
    if (d >= 1 && d < 9.0e15 && std::floor(d) == d) return std::to_string(static_cast<int64_t>(d));
  } else if (token.is_string() && all_digits(token.as_string()) && token.as_string().size() <= 19 &&
             token.as_string().find_first_not_of('0') != std::string::npos) {
    return token.as_string();
  }
  throw SeriesError("the token is not a whole number");
}

// Surrounding blanks are dropped, so " 12.5 " gives 12.5. Text gives NaN if strtod stops early, as
// in "12-3", or if the number overflows, as in "1e999".
double to_number(const core::Value* v) {
  if (!v) return kNaN;
  if (v->is_number()) return v->number();
  if (!v->is_string()) return kNaN;
  const std::string& s = v->as_string();
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == e) return kNaN;
  std::string body = s.substr(b, e - b);
  // strtod also reads hexadecimal, "inf" and "nan": only decimal numbers count here.
  if (body.find_first_not_of("0123456789+-.eE") != std::string::npos) return kNaN;
  char* end = nullptr;
  double d = std::strtod(body.c_str(), &end);
  if (end != body.c_str() + body.size() || !std::isfinite(d)) return kNaN;
  return d;
}

// A bad _id and a bad number end differently. The _id throws, which ends the whole read, while an
// unusable price or volume drops this one candle.
std::optional<Candle> clean_candle(const core::Document& doc) {
  const core::Value* id = doc.get("_id");
  if (!id || !id->is_string()) throw std::invalid_argument("a candle _id is not a minute's text");
  Candle c;
  c.date = Minute::parse(id->as_string());
  c.open = to_number(doc.get("open"));
  c.high = to_number(doc.get("high"));
  c.low = to_number(doc.get("low"));
  c.close = to_number(doc.get("close"));
  const core::Value* vol = doc.get("volume");
  // An absent or null volume counts as 0, but text that is no number becomes NaN and costs the
  // row.
  c.volume = (!vol || vol->is_null()) ? 0.0 : to_number(vol);
  // Written as positive tests, so a NaN anywhere drops the row.
  bool prices_ok = c.open > 0 && c.high > 0 && c.low > 0 && c.close > 0;
  bool volume_ok = c.volume >= 0;
  bool shape_ok = c.high >= std::max(c.open, c.close) && c.low <= std::min(c.open, c.close);
  if (!(prices_ok && volume_ok && shape_ok)) return std::nullopt;
  return c;
}

namespace {

CandleTable read_series(const core::mongo::Database& LiveD, const core::Value& timeframe, const core::Value& token,
                        int64_t limit, bool exclude_current) {
  // This call throws when the time frame is not text, so as_string() on the next line needs no
  // check of its own.
  std::string collection_name = get_timeframe_name(timeframe) + "_" + token_text(token);
  const std::string& tf_text = timeframe.as_string();
  std::optional<int> length = bar_minutes(tf_text);
  if (!length) throw SeriesError("unknown time frame '" + tf_text + "'");

  // One bar more than asked, times the bar's minutes.
  int64_t bars_read = 0, fetch_count = 0;
  // Ten bars of 5 minutes read (10 + 1) * 5 = 55 rows. The spare bar makes up for the one in
  // progress or for one cut short at the old end. A product that does not fit is refused before it
  // can become a wrong limit.
  if (limit < 0 || __builtin_add_overflow(limit, int64_t{1}, &bars_read) ||
      __builtin_mul_overflow(bars_read, int64_t{*length}, &fetch_count))
    throw SeriesError("the number of bars is out of range");

  // Newest first, cut, then back in time order: the one read of this call.
  core::Array pipeline{
      core::Value(core::Document{{"$sort", core::Document{{"_id", int32_t{-1}}}}}),
      core::Value(core::Document{{"$limit", core::Value(fetch_count)}}),
      core::Value(core::Document{{"$sort", core::Document{{"_id", int32_t{1}}}}}),
  };
  // Sorting by _id is sorting by time, because the text runs from year down to minute.
  std::vector<core::Document> docs = LiveD.collection(collection_name).aggregate(pipeline);
  if (docs.empty()) return {};

  CandleTable rows;
  rows.reserve(docs.size());
  for (const core::Document& doc : docs)
    if (auto c = clean_candle(doc)) rows.push_back(*c);

  // Removed before resampling, while rows are still single minutes. At 09:17 with 5-minute bars,
  // everything from 09:15 on goes.
  if (exclude_current) {
    Minute current_candle_start = bar_start(Minute::of(core::clock::now()), *length);
    std::erase_if(rows, [&](const Candle& c) { return c.date >= current_candle_start; });
  }

  CandleTable bars = resample_dataframe(std::move(rows), tf_text);
  // Surplus bars are cut at the old end, where the first may be incomplete. In the 55-row example,
  // unbroken minutes up to 09:17 form ten full bars, a two-minute remainder and the current bar.
  // Without the current bar eleven are left, and cutting to 10 removes the remainder.
  if (static_cast<int64_t>(bars.size()) > limit) bars.erase(bars.begin(), bars.end() - limit);
  return bars;
}

}  // namespace

// A failure is printed and returned as an empty table, so a caller cannot tell it from a series
// that has no candles.
CandleTable get_token_dataframe(const core::mongo::Database& LiveD, const core::Value& timeframe,
                                const core::Value& token, int64_t limit, bool exclude_current) {
  try {
    return read_series(LiveD, timeframe, token, limit, exclude_current);
  } catch (const std::exception& e) {
    std::cout << "Error fetching candlestick data: " << e.what() << std::endl;
    return {};
  }
}

}  // namespace pattern_engine
