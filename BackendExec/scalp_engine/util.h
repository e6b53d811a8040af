#pragma once
// Small helpers the engine's steps share: Python truthiness and equality on stored values, the
// script's identity filters, and the engine's log.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine::util {

// Python truthiness: false, 0, 0.0, "", None and empty lists/dicts are false.
bool truthy(const core::Value& v);
// Python ==: numbers (and booleans) by value across kinds, texts by content, lists and dicts
// element by element; a text never equals a number.
bool py_equal(const core::Value& a, const core::Value& b);
// The value is text equal to s (a value that is not text is unequal to every text).
bool is_text(const core::Value& v, std::string_view s);
// A number of any kind (booleans count as 0/1) as a double, else fallback.
double number_or(const core::Value& v, double fallback);
// Python's str() of the value.
std::string text(const core::Value& v);

// The whole number a token stands for: an integer, a whole double, or text holding a whole
// decimal number (blanks and a sign allowed); nullopt for anything else.
std::optional<int64_t> token_integer(const core::Value& Token);
// The filter value that matches a Token whether the front end stored it as text or as a number:
// {$in: [the token as given, its other form]}. A token that is no whole number matches as given
// only; a token that is not a scalar is compared with $eq.
core::Value token_match(const core::Value& Token);

// The filter of the script's own document in NewScalpingScriptDetail: Token (text or number),
// Username, Targetselection, GroupN, DeleteSignal false.
core::Document script_filter(const Newscalpclass& ObjNS);
// The script's open trade reports: DeleteSignal false, its Username, ScalpType = TargetSelection,
// GroupN, Trade "Open" and Symbol = Sym. Every exit and count of open entries uses this one filter.
core::Document open_rows_filter(const Newscalpclass& ObjNS);
// The script's open trade reports (open_rows_filter), _id included, in store order.
std::vector<core::Document> open_rows(const Newscalpclass& ObjNS);
// The rows the pass read ahead for this tick (taken once), else open_rows.
std::vector<core::Document> take_open_rows(Newscalpclass& ObjNS);
// The script's first open trade report with its recorded mode and side ("TradeExecution",
// "TradeType"); nullopt when it has none open.
std::optional<core::Document> entered_trade(const Newscalpclass& ObjNS);

// For its life, the script trades its open position the way it was entered, whatever its settings
// say now: TE and TType take the "TradeExecution" and "TradeType" recorded on trade (one it lacks
// keeps the setting), and the script's own settings wait in settings_aside until the outermost
// guard ends. No trade: nothing changes. An inner guard gives back what the outer one set.
class EnteredAs {
 public:
  EnteredAs(Newscalpclass& ObjNS, const core::Document* trade);
  EnteredAs(Newscalpclass& ObjNS, const std::vector<core::Document>& rows)
      : EnteredAs(ObjNS, rows.empty() ? nullptr : &rows.front()) {}
  ~EnteredAs();
  EnteredAs(const EnteredAs&) = delete;
  EnteredAs& operator=(const EnteredAs&) = delete;

 private:
  Newscalpclass& o_;
  bool active_ = false;
  bool outer_ = false;
  core::Value te_, ttype_;  // what was in effect before
};

// iLT set from the store's count of the script's open trade reports.
void recount(Newscalpclass& ObjNS);
// A stored quantity as the whole number that goes to the broker (fraction dropped; 0 when not
// finite).
int64_t whole(double q);

// A stored integer: int32 when it fits, as the documents have always held it, else int64.
core::Value int_value(int64_t v);
// A new open entry of the script's trade report, fields in the order every reader of the
// reports knows.
core::Document open_entry_row(const Newscalpclass& ObjNS, const std::string& etime, double eprice, int64_t motrade,
                              int64_t quantity, const core::Value& mopnl, const core::Value& mcpnl, double target,
                              double sl);

// The engine's log: the process-wide logger when the program configured one, else the engine's
// own file "<log folder>/scalp_engine.log" ("%(asctime)s %(message)s").
spdlog::logger& log();
// Standard output lines for the process manager's log ("print").
void print(const std::string& line);

}  // namespace scalp_engine::util
