#pragma once
// An open trade leaves the way it came in: by the mode and side recorded on the trade when it was
// entered ("TradeExecution": "Live Trade" / "Paper Trade"; "TradeType": "BUY" / "SELL"), whatever
// the script's settings say now. A changed setting applies to the script's next entries. Every
// engine's exits read a trade's mode and side here.
#include <string_view>

#include "core/value/value.h"

namespace script_models {

inline constexpr const char* kEnteredMode = "TradeExecution";
inline constexpr const char* kEnteredSide = "TradeType";

// The trade's recorded value of field when it is text, else the script's setting.
inline const core::Value& entered(const core::Document& trade, const char* field, const core::Value& setting) {
  const core::Value* v = trade.get(field);
  return v && v->is_string() ? *v : setting;
}
// Whether the trade was entered live ("Live Trade"); setting for a trade that records no mode.
inline bool entered_live(const core::Document& trade, const core::Value& setting) {
  const core::Value& mode = entered(trade, kEnteredMode, setting);
  return mode.is_string() && mode.as_string() == std::string_view("Live Trade");
}

}  // namespace script_models
