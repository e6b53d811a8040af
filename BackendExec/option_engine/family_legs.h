#pragma once
// What the option families' first trades and exits share: opening one leg (order, then document)
// and closing one due leg (order, then the closing update), with the book following the broker.
//
// Opening: a live leg is recorded only once the broker took its order; a leg that meets no broker
// session is neither ordered nor recorded, and the caller stops there as at a refusal (no later
// leg opens behind a missing one).
//
// Closing: a live leg is closed in the book only once the broker took its closing order; without a
// session, or once a refusal has discontinued the script, it stays open and is tried on a later
// pass. The row (or its closing update) is the order's booking in the worker's order step: a
// close the broker took whose update failed is booked by a later settle, never ordered twice.
// Counters are the caller's, changed only on Closed.
#include <string>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/trade_document.h"

namespace option_engine::family {

// A stored price as a number (0 when it is none).
double price(const core::Value& v);

// The arguments of one leg's market order; the session's values are filled in by open_leg and
// exit_leg.
OrderArgs order_args(const OptionClass& o, const core::Value& token, double cprice, const core::Value& quantity,
                     const std::string& kind, const core::Value& sym, const std::string& current_t,
                     const core::Value& stg, const core::Value& targettype, const core::Value& groupn);

enum class Opened { Recorded, NoSession, Refused };
// Records one leg: in "Live Trade" the order a (kind "MB" buys, anything else sells) goes first and
// the document is inserted only when it was taken; in any other mode the document is inserted.
// iLT rises by one per inserted document.
Opened open_leg(const Db& db, Redis& r, OptionClass& o, const core::Document& doc, OrderArgs a);

enum class Exited {
  Closed,   // this call closed the document
  Gone,     // the document was no longer open: nothing counted
  Waiting,  // live without session, or the script was discontinued: left open
  Refused,  // the broker refused the closing order: left open
};
// Closes one row: in "Live Trade" the closing order a, which books the update (ExitPrice the leg
// premium a.cprice, ExitTime a.current_t) once the broker holds it (Closed now; Waiting while a
// settle has yet to tell); in paper the update itself.
Exited exit_leg(const Db& db, Redis& r, OptionClass& o, const core::Document& row, OrderArgs a);
// {_id of the row, Trade "Open"}: the closing update's filter (std::invalid_argument without _id).
core::Document open_row_filter(const core::Document& row);

// The order of one open row's close: token, quantity, symbol, STG, Targettype and GroupN from the
// row, the rest from the record.
OrderArgs exit_args(const OptionClass& o, const core::Document& row, double premium, const std::string& kind,
                    const std::string& exit_time);

// The row's field, or std::invalid_argument naming it.
const core::Value& field(const core::Document& row, const char* name);

// The iron and spread families' handler: the two fixed lines of a caught error.
// Written once a minute per script and step; the error line then counts the ones left out.
void log_failure(const OptionClass& o, const std::string& op_text, const std::exception& e);

}  // namespace option_engine::family
