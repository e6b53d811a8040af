#pragma once
// maturity_roll: the run-once job that moves strategy scripts and admin script templates whose
// contract has expired (most families: or expires today) to the next contract in the contract
// masters Raroduviru_<EXCH>, and announces each move of a user script through a Redis key of the
// ExpUpdate_ family before the documents change.
//
// Eight blocks run in order (option scripts with their admin templates, multi-leg, premium-rotation,
// market-wise and pattern-option scripts, then the admin option, scalping and pattern templates),
// each a row of one table (blocks()) run by one loop. Every block reads its whole selection first.
//
// One thread. Progress goes to `out` as the operators' logs have always shown it. A script or
// template that cannot be rolled (no contract row, a candidate expiry that is no "%Y-%m-%d" date,
// no expiry from today on, a key part or filter value that is missing or of the wrong kind, an NFO
// strike that is no whole number, an exchange outside NFO, NSE, BFO, MCX and CDS, a write the
// store refuses, a Redis error reply) is logged on `err` with its key and skipped; the rest go on.
// A lost connection ends the run with the driver's exception.
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace maturity_roll {

inline constexpr const char* kProgram = "maturity_roll";

// A document that cannot be rolled; the text names what is wrong (never a secret).
class BadData : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Next-contract choice ----------------------------------------------------------------------

struct Day {
  int year = 0, month = 0, day = 0;
  auto operator<=>(const Day&) const = default;
};
// "%Y-%m-%d": four-digit year, month and day of one or two digits naming a real date, nothing
// else. nullopt otherwise.
std::optional<Day> parse_day(const core::Value& v);
// The India calendar day of an instant.
Day india_day(core::clock::TimePoint t);
// "YYYY-MM-DD".
std::string day_text(const Day& d);

// Whether an expiry text falls in the month of `today` (year and month both). Throws BadData for
// a text that is no date.
bool is_current_month(const core::Value& expiry, const Day& today);

struct Choice {
  std::vector<std::string> ordered;  // the candidate expiries, current month first
  std::string expiry;                // the chosen one (ordered.front())
  core::Document row;                // the first row with that expiry, in the store's order
};
// The distinct "Expiry Date" texts of the rows from today on, ascending, reordered by a stable
// sort that puts the expiries of today's month first; the first of them and its first row. An
// expiry before today is no candidate (today's stays one). Throws BadData for no rows, a row whose
// expiry is no date, or no candidate left.
Choice choose(const std::vector<core::Document>& rows, const Day& today);

// ---- The blocks --------------------------------------------------------------------------------

// Whose contract master is read: the script's "Exchange", or the underlying's (BFO for SENSEX
// and BANKEX, NFO for every other).
enum class Master { OfScript, OfUnderlying };
// Which of its rows are candidates; BFO futures may carry a blank "Option Type", so a BFO master
// read as Futures takes those too.
enum class Rows { FuturesOrBlank, Futures, ByKind };

struct Block {
  std::string collection;
  std::string expiry_field;               // selected on and written
  bool today_included = false;            // "$lte" instead of "$lt"
  bool live_only = false;                 // DeleteSignal false in the selection and the update
  std::optional<std::string> strategy{};  // AdminScriptDetail's "Strategy"
  bool not_empty = false;                 // the expiry must not be the empty text
  Master master = Master::OfUnderlying;
  Rows rows = Rows::Futures;
  // The announcement: key prefix and parts, the first label of the value; no prefix: none.
  std::string key_prefix{};
  std::vector<std::string> key_parts{};
  std::string expiry_label{};
  bool by_user = false;                    // the update also asks the script's Username
  std::optional<std::string> templates{};  // updated by the old Symbol alone after the scripts
  bool print_chosen = false;               // "MonthlyNIFTY <expiry>"
  std::optional<std::string> title{};      // printed with the selection as a table
  bool print_ordered = false;              // the ordered expiries of every template
};
const std::vector<Block>& blocks();

// The selection filter of a block on the job's day.
core::Document selection(const Block& b, const std::string& current_date);

// The candidate-row filter of a template of the admin scalping and pattern blocks, from its
// "Exchange", "Instrument Type", "Symbol", "Strike Price" and "option Type"; nullopt for a template
// whose exchange has no case (it is left unchanged). Throws BadData for a value of the wrong kind.
std::optional<core::Document> template_row_filter(const core::Document& tpl);

// The token as text (a number gives its digits); throws BadData for anything else.
std::string token_text(const core::Value* v);

struct Outcome {
  int rolled = 0;
  int skipped = 0;
};
// The whole run. now: read once for the job's day, and again before each choice.
Outcome run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err,
            const std::function<core::clock::TimePoint()>& now = core::clock::now);

}  // namespace maturity_roll
