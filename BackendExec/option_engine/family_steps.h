#pragma once
// What the ladder/collar, shifting and four-leg families share: their market-order call, the
// record values they compute with, and the failure lines of their catch-all handlers.
#include <string>

#include "BackendExec/option_engine/entry.h"
#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::family_steps {

// A field of a trade row; std::invalid_argument naming it when the row lacks it.
const core::Value& field(const core::Document& row, const char* name);
// A price or level held on the record or a row as a number; std::invalid_argument naming it
// otherwise (a text never takes part in a formula).
double number(const core::Value& v, const char* name);

// One leg's market order: "MB" through BuyMOrder, "MS" through SellMOrder, with the session's
// broker values. The rest of the arguments are the caller's.
struct Leg {
  core::Value Token;
  double cprice = 0;
  core::Value Quantity;
  core::Value Sym;
  std::string current_t;
  core::Value ScalpType;
  core::Value Targettype;
  core::Value GroupN;
};
// The leg's row (doc) is the order's booking: inserted once the broker holds the leg (true), now
// or by a later settle.
bool order(const Db& db, Redis& r, OptionClass& o, const BrokerSession& s, const std::string& kind, const Leg& leg,
           const core::Document& doc);

// One leg of a first entry (entry.h): live, its order with the session's values (without a
// session: warned of, "no broker session; the entry stops before <what>", and not recorded);
// paper, its row. iLT rises by one when it is recorded (true).
bool enter_leg(const Db& db, Redis& r, OptionClass& o, const entry::Leg& leg, const std::string& what);

// A warning about the script that a pass would repeat (an entry waiting for a broker session, a
// leg not rolled): written at most once a minute per script and tag.
void warn(const OptionClass& o, const std::string& tag, const std::string& line);

// The two lines of a caught failure: INFO "Thread completed successfully. , <what> " with the
// record's STG, Targettype, Username and StrikeType, then ERROR "Thread encountered an error: ,
// <what> " with the failure's text. what: e.g. "FirstTradeExeBullLS ladder/Collar".
// Written once a minute per script and step; the error line then counts the ones left out.
void log_failure(const OptionClass& o, const std::string& what, const std::exception& e);

}  // namespace option_engine::family_steps
