// The tokens the strategies need besides the index futures: live pattern and scalping scripts,
// the open legs of option scripts and the listed instruments.
#include <cmath>

#include "DataFeed/tradex_ticks/handler.h"
#include "core/py/py.h"

namespace tradex_ticks {

namespace {

bool has_value(const core::Value* v) { return v && !v->is_null() && !(v->is_double() && std::isnan(v->as_double())); }

// A token as its integer; throws for anything that is not a whole number.
int64_t token_value(const core::Value& v) {
  if (v.is_integer()) return v.integer();
  if (v.is_double()) {
    const double d = v.as_double();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<int64_t>(d);
    throw std::runtime_error("Token " + core::py::repr(v) + " is not a whole number");
  }
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error("Token " + core::py::repr(v) + " is not a whole number");
    return std::stoll(s);
  }
  throw std::runtime_error(std::string("Token of type ") + v.type_name() + " is not a whole number");
}

std::string id_text(const core::Document& d) {
  const core::Value* id = d.get("_id");
  return id ? core::py::repr(*id) : std::string("None");
}

// A text value, or nullopt for a missing or non-text one.
std::optional<std::string> text_of(const core::Document& d, const char* key) {
  const core::Value* v = d.get(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// A strategy name fit to enter a collection name: letters, digits, blanks, "_" and "-".
bool plain_name(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ' ' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

bool OptimizedWebSocketHandler::add_token(const std::string& text, bool view) {
  std::lock_guard lk(token_lists_lock);
  if (std::find(TokenList.begin(), TokenList.end(), text) != TokenList.end()) return false;
  TokenList.push_back(text);
  if (view) ViewTokenList.push_back(text);
  return true;
}

void OptimizedWebSocketHandler::add_pattern_scripts(const std::string& today_str, std::vector<int64_t>& FNO_Tokens,
                                                    std::vector<int64_t>& NSE_Tokens, std::vector<int64_t>& MCX_Tokens,
                                                    std::vector<int64_t>& BFO_Tokens) {
  auto segment_list = [&](const std::optional<std::string>& exchange) -> std::vector<int64_t>* {
    if (!exchange) return nullptr;
    if (*exchange == "NFO") return &FNO_Tokens;
    if (*exchange == "NSE") return &NSE_Tokens;
    if (*exchange == "MCX") return &MCX_Tokens;
    if (*exchange == "BFO") return &BFO_Tokens;
    return nullptr;  // CDS and the like: no segment of this feed
  };
  // One row's token: skipped (and logged) when it is missing or not a whole number.
  auto add_row = [&](const std::string& coll, const core::Document& row, std::vector<int64_t>* list) {
    const core::Value* tok = row.get("Token");
    if (!has_value(tok)) {
      log->warn("Skipped a row of {} without Token: _id {}", coll, id_text(row));
      return;
    }
    int64_t value = 0;
    try {
      value = token_value(*tok);
    } catch (const std::exception& e) {
      log->warn("Skipped a row of {}: _id {}: {}", coll, id_text(row), e.what());
      return;
    }
    if (add_token(std::to_string(value), true) && list) list->push_back(value);
  };
  const core::Document later{{"$gt", today_str}};
  auto read = [&](const std::string& coll, core::Document filter) { return db.collection(coll).find(filter); };

  for (const auto& row : read("PatternScriptDetail", {{"Expiry Date", later}, {"DeleteSignal", false}}))
    add_row("PatternScriptDetail", row, segment_list(text_of(row, "Exchange")));

  for (const auto& script : read("OptionScriptDetail", {{"Expirydate", later}, {"DeleteSignal", false}})) {
    const core::Value* stg = script.get("STG");
    auto target = text_of(script, "Targettype");
    auto main_symbol = text_of(script, "MainSymbol");
    if (!has_value(stg) || !has_value(script.get("Targettype")) || !has_value(script.get("MainSymbol"))) {
      log->warn("Skipped a row of OptionScriptDetail without STG, Targettype or MainSymbol: _id {}", id_text(script));
      continue;
    }
    const std::string stg_text = stg->is_string() ? stg->as_string() : core::py::str(*stg);
    // STG names a collection: only a plain name may.
    if (!plain_name(stg_text)) {
      log->warn("Skipped a row of OptionScriptDetail whose STG is not a plain name: _id {}", id_text(script));
      continue;
    }
    const char* infix = target == "Future"        ? "FW"
                        : target == "Leg vice"    ? "LW"
                        : target == "OneTimeExit" ? "OTE"
                                                  : "PAW";
    const std::string coll = stg_text + "_" + infix + "TradeReport";
    std::vector<int64_t>* list = (main_symbol == "SENSEX" || main_symbol == "BANKEX") ? &BFO_Tokens : &FNO_Tokens;
    for (const auto& leg : read(coll, {{"Trade", "Open"}, {"DeleteSignal", false}})) add_row(coll, leg, list);
  }

  const core::Document not_mcx{{"$ne", "MCX"}};
  for (const auto& row : read("AvailableScript", {{"Exchange", not_mcx}, {"DeleteSignal", false}})) {
    // The segment of its own exchange: an NFO contract subscribed in the cash segment would bring
    // another instrument's prices under the same number.
    auto exchange = row.get("Exchange") && !row.get("Exchange")->is_null() ? text_of(row, "Exchange")
                                                                           : std::optional<std::string>("NSE");
    add_row("AvailableScript", row, segment_list(exchange));
  }

  for (const auto& row : read("NewScalpingScriptDetail", {{"ExpiryDate", later}, {"DeleteSignal", false}}))
    add_row("NewScalpingScriptDetail", row, segment_list(text_of(row, "Exchange")));

  // Open Golden positions: their targets and stops are tested on these prices, and their strikes
  // may lie outside every strike window after a reconnect. NFO or BFO as the Golden views choose.
  const std::string golden = "MomentumPicker_TradeReport";
  for (const auto& row : read(golden, {{"Trade", "Open"}, {"DeleteSignal", false}}))
    add_row(golden, row, text_of(row, "Exchange") == "NFO" ? &FNO_Tokens : &BFO_Tokens);
}

}  // namespace tradex_ticks
