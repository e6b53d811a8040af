#pragma once
// Small helpers the engine's steps share: Python truthiness and equality on stored values, the
// script's identity filters, and the engine's log.
#include <memory>
#include <string>
#include <string_view>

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

// The filter of the script's own document in NewScalpingScriptDetail (Token matched whether the
// front end stored it as text or as a number).
core::Document script_filter(const Newscalpclass& ObjNS);
// The script's open trade reports: DeleteSignal false, its Username, ScalpType = TargetSelection,
// GroupN, Trade "Open" and Symbol = Sym. Every exit and count of open entries uses this one filter.
core::Document open_rows_filter(const Newscalpclass& ObjNS);

// A stored integer: int32 when it fits, as the documents have always held it, else int64.
core::Value int_value(int64_t v);
// A new open entry of the script's trade report, fields in the order every reader of the
// reports knows.
core::Document open_entry_row(const Newscalpclass& ObjNS, const std::string& etime, double eprice,
                              int64_t motrade, int64_t quantity, const core::Value& mopnl,
                              const core::Value& mcpnl, double target, double sl);

// The engine's log: the process-wide logger when the program configured one, else the engine's
// own file "<log folder>/scalp_engine.log" ("%(asctime)s %(message)s").
spdlog::logger& log();
// Standard output lines for the process manager's log ("print").
void print(const std::string& line);

}  // namespace scalp_engine::util
