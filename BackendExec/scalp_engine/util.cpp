/*
 * Supplies the shared pieces the scalping engine builds on: value conversions, store filters,
 * trade-report rows, a temporary switch of trade settings, and output. The record's fields feed
 * both the filter for open rows and the builder of new ones, so a row built here is found again by
 * reading, counting and lookup until one of those fields changes. A trade found by entered_trade
 * can be handed to EnteredAs, which changes the record's mode and side for as long as the guard
 * lives.
 */
#include "BackendExec/scalp_engine/util.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <chrono>
#include <mutex>
#include <thread>

#include "BackendExec/script_models/entered.h"
#include "core/log/log.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace scalp_engine::util {

bool truthy(const core::Value& v) { return core::py::truthy(v); }

bool py_equal(const core::Value& a, const core::Value& b) { return core::py::equals(a, b); }

bool is_text(const core::Value& v, std::string_view s) { return v.is_string() && v.as_string() == s; }

// A bool counts as 1 or 0, and text gives the fallback even when it spells a number, since nothing
// is parsed.
double number_or(const core::Value& v, double fallback) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  return fallback;
}

std::string text(const core::Value& v) { return core::py::str(v); }

std::optional<int64_t> token_integer(const core::Value& Token) { return script_models::token_integer(Token); }

// Matches a token stored either as a number or as text: the integer 26000 yields $in [26000,
// "26000"]. A token with no integer form is matched only as it stands.
core::Value token_match(const core::Value& Token) {
  const bool scalar = !(Token.is_document() || Token.is_array() || Token.is_opaque());
  core::Array forms{scalar ? Token : core::Value(core::Document{{"$eq", Token}})};
  if (auto n = token_integer(Token)) {
    if (Token.is_integer()) forms.emplace_back(std::to_string(*n));
    else forms.emplace_back(int_value(*n));
  }
  return core::Value(core::Document{{"$in", std::move(forms)}});
}

// Script documents hold the selection under Targetselection, while trade rows hold the same value
// under ScalpType, so the two filters are not interchangeable.
core::Document script_filter(const Newscalpclass& ObjNS) {
  return core::Document{{"Token", token_match(core::Value(ObjNS.Token))},
                        {"Username", ObjNS.Username},
                        {"Targetselection", ObjNS.TargetSelection},
                        {"GroupN", ObjNS.GroupN},
                        {"DeleteSignal", false}};
}

core::Document open_rows_filter(const Newscalpclass& ObjNS) {
  return core::Document{{"DeleteSignal", false},
                        {"Username", ObjNS.Username},
                        {"ScalpType", ObjNS.TargetSelection},
                        {"GroupN", ObjNS.GroupN},
                        {"Trade", "Open"},
                        {"Symbol", ObjNS.Sym}};
}

std::vector<core::Document> open_rows(const Newscalpclass& ObjNS) { return ObjNS.TRColl.find(open_rows_filter(ObjNS)); }

std::vector<core::Document> take_open_rows(Newscalpclass& ObjNS) {
  if (!ObjNS.open_rows_ahead) return open_rows(ObjNS);
  std::vector<core::Document> rows = std::move(*ObjNS.open_rows_ahead);
  // A moved-from optional still holds a value, so without the reset the next call would return the
  // emptied list instead of querying the store.
  ObjNS.open_rows_ahead.reset();
  return rows;
}

// Fetches at most one open row, projected to the entered mode and side; other trade fields must
// not be read from it. No open row gives nullopt.
std::optional<core::Document> entered_trade(const Newscalpclass& ObjNS) {
  core::mongo::FindOptions opts;
  opts.projection =
      core::Document{{script_models::kEnteredMode, int32_t{1}}, {script_models::kEnteredSide, int32_t{1}}};
  opts.limit = 1;
  auto rows = ObjNS.TRColl.find(open_rows_filter(ObjNS), opts);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// A null trade leaves the guard inactive. The outermost guard parks the record's own settings in
// settings_aside; a nested one keeps only the values it found, so guards must end in reverse
// order.
EnteredAs::EnteredAs(Newscalpclass& ObjNS, const core::Document* trade) : o_(ObjNS) {
  if (!trade) return;
  active_ = true;
  te_ = o_.TE;
  ttype_ = o_.TType;
  if (!o_.settings_aside) {
    o_.settings_aside = Newscalpclass::Settings{o_.TE, o_.TType};
    outer_ = true;
  }
  o_.TE = script_models::entered(*trade, script_models::kEnteredMode, o_.TE);
  o_.TType = script_models::entered(*trade, script_models::kEnteredSide, o_.TType);
}

EnteredAs::~EnteredAs() {
  if (!active_) return;
  // Restores from settings_aside rather than te_ and ttype_, so a setting changed there while the
  // guard was alive takes effect now. If it was cleared meanwhile, the saved copies are used.
  if (outer_ && o_.settings_aside) {
    o_.TE = std::move(o_.settings_aside->TE);
    o_.TType = std::move(o_.settings_aside->TType);
    o_.settings_aside.reset();
  } else {
    o_.TE = std::move(te_);
    o_.TType = std::move(ttype_);
  }
}

// Replaces the in-memory count with the store's, so any drift in iLT is dropped.
void recount(Newscalpclass& ObjNS) { ObjNS.iLT = ObjNS.TRColl.count_documents(open_rows_filter(ObjNS)); }

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2; NaN and infinity give 0.
int64_t whole(double q) { return std::isfinite(q) ? static_cast<int64_t>(std::trunc(q)) : 0; }

// Uses int32 when the value fits: 26000 is stored as int32, 3000000000 as int64.
core::Value int_value(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return core::Value(static_cast<int32_t>(v));
  return core::Value(v);
}

// SN takes iLT as it stands at the call, and TradeType and TradeExecution follow the current TType
// and TE, including values set by a live EnteredAs.
core::Document open_entry_row(const Newscalpclass& ObjNS, const std::string& etime, double eprice, int64_t motrade,
                              int64_t quantity, const core::Value& mopnl, const core::Value& mcpnl, double target,
                              double sl) {
  return core::Document{{"Symbol", ObjNS.Sym},
                        {"SN", int_value(ObjNS.iLT)},
                        {"ETime", etime},
                        {"EPrice", eprice},
                        {"ExitTime", ""},
                        {"ExitPrice", int32_t{0}},
                        {"MOTrade", int_value(motrade)},
                        {"TradeType", ObjNS.TType},
                        {"Quantity", int_value(quantity)},
                        {"MOPnL", mopnl},
                        {"MCPnL", mcpnl},
                        {"Trade", "Open"},
                        {"Target", target},
                        {"SL", sl},
                        {"Username", ObjNS.Username},
                        {"ScalpType", ObjNS.TargetSelection},
                        {"GroupN", ObjNS.GroupN},
                        {"Planname", ObjNS.Planname},
                        {"TradeExecution", ObjNS.TE},
                        {"DeleteSignal", false},
                        {"Token", ObjNS.Token},
                        {"Dataid", text(ObjNS.Dataid)}};
}

spdlog::logger& log() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> logger;
  // The logger is chosen once, on the first call, so a default logger configured later is ignored.
  // If the setup throws, call_once lets the next call try again.
  std::call_once(once, [] {
    auto def = spdlog::default_logger();
    // A program that configured the process-wide log (the launcher) named its default logger.
    if (def && !def->name().empty()) {
      logger = def;
      return;
    }
    auto dir = std::filesystem::path(store_links::log_dir());
    std::filesystem::create_directories(dir);
    logger = core::log::module_logger("scalp_engine", dir / "scalp_engine.log");
  });
  return *logger;
}

void print(const std::string& line) {
  static std::mutex mu;
  // The lock keeps a line and its newline together when several threads print.
  std::lock_guard<std::mutex> l(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace scalp_engine::util
