#pragma once
// The values a script may trade with. A front end, a hand-edited record or an import can store
// any value in a script; a quantity below 0 reverses the sign of every profit figure, a 0-unit
// position spends a trade and trades nothing, and a NaN stop never fires (every comparison with
// NaN is false). Every record builder (scalping, option, pattern) asks these checks before a
// record exists, the engines that read their scripts from views (Golden, charting) before a row
// is traded, and every entry step asks entry_fault before an entry is sent or booked.
//
// Each check answers nullopt when the value may be used, else the reason in words ("is -5.0, below
// 0"), which the caller puts after the field's name in its own error, naming the script. They
// read no store and keep no state.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/value/value.h"

namespace script_models {

// Whether 0 is a count the script may hold: refused where it is multiplied into an order's
// quantity, allowed where a rule gives it a meaning (a lot not used, a lot the master supplies).
enum class ZeroCount { Refused, Allowed };
// Whether the count must be a whole number (lot counts are; units may come from a product).
enum class Whole { No, Yes };

// The largest count a double holds exactly: beyond it a quantity cannot be counted in units.
inline constexpr double kMaxCount = 9007199254740992.0;  // 2^53

// A quantity, lot or lot count: a number, a boolean (0/1) or text holding a decimal number is
// refused when it is NaN, infinite, above kMaxCount, below 0, 0 (unless allowed) or, with
// Whole::Yes, not whole. A missing value (null) and any other kind are not judged here: the
// conversions and the engines refuse those where they are used.
std::optional<std::string> count_fault(const core::Value& v, ZeroCount zero, Whole whole = Whole::No);
std::optional<std::string> count_fault(double n, ZeroCount zero, Whole whole = Whole::No);

// A price, target, stop or percentage as stored: a number or text holding a decimal number that
// is NaN or infinite ("nan", "inf" included). A missing value (null) passes: where a rule turns
// it into not-a-number without failing, the entry step refuses the levels made from it.
std::optional<std::string> level_fault(const core::Value& v);

// One computed level of an entry, by the name the entry's document gives it.
struct EntryLevel {
  const char* name;
  double value;
};
// Before an entry is sent or booked: the entry price must be above 0 and every level finite, both
// also on the 0.05 tick, as every price an order carries is rounded to it (a stop of -1e308 cannot
// be sent, and no price ever reaches it). The entry's quantity is a count_fault of its own.
std::optional<std::string> entry_fault(double price, std::initializer_list<EntryLevel> levels);

// An entry that an entry step refused before sending or booking anything. The engines' per-script
// error lines carry the script's key; what() says why.
class EntryRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace script_models
