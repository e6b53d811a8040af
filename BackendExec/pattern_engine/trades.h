#pragma once
// Pattern trades: the entry (ENTrade builds the trade document, FirstTrade orders and stores it),
// the daily profit and loss gate (MaxPnl), the target and stop-loss exits of one open row
// (ConStrTradeBuy, ConStrTradeSell), and the two executors that drive them per script record.
//
// An entry's own side decides everything about it: its target and stop-loss levels, the exit rule
// that watches it and the closing order (opposite to the row's "TradeType"), so a script whose two
// patterns trade opposite sides manages each row on its own side.
//
// The book follows the broker: a "Live Trade" entry or exit is written only once its order was
// accepted; without a broker session nothing is sent and nothing is recorded. Rows are closed by
// their _id while still "Open"; iLT falls only for a row closed here, never below 0.
//
// Threads: everything runs on the worker thread that owns the record; no lock is taken.
#include <string>

#include "BackendExec/pattern_engine/runtime.h"

namespace pattern_engine {

// The trade document of a new entry at CPrice for PatternName on side TType, not yet stored, with
// its levels: "Percantage" (exactly that text) takes Target and SL as percentages of CPrice, any
// other TStype as points. Reads the script's trade report (counts and two sums); writes nothing.
struct Entry {
  double target = 0;
  double stop_loss = 0;
  core::Document doc;
};
Entry ENTrade(const PatternObj& ObjNP, double CPrice, const std::string& PatternName, const std::string& TType);

// Enters one trade: for a live script the market order (buy for "BUY", else sell) goes through
// the order step with the document's insert as its booking; a paper script stores it at once.
// Then iLT and Trade rise by 1. Returns false, with nothing stored now, when the order was refused
// (the order function has discontinued the script), a live script has no broker session, or the
// order's outcome or booking is not settled yet (the pass-start settle books it). Store and broker
// errors reach the caller.
bool FirstTrade(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const std::string& PatternName,
                const std::string& TType);

// The daily gate, one aggregation on TRColl: the script's own trades of today (Dataid, both
// patterns), open ones valued at the token's LivePrice (CPrice when it has none), closed ones at
// their exit price; false once the day's total reaches Profit (>=, when not 0) or -Loss (<=, when
// not 0), whether or not a trade is open. Once false it stays false without a query.
bool MaxPnl(PatternObj& ObjNP, double CPrice);

// The target and stop-loss exit of one open row x (a trade document with its _id): a buy row
// exits at CPrice >= its Target or <= its SL, a sell row at <= Target or >= SL. A row no longer
// open is skipped. ConStrTradeBuy lets errors through; ConStrTradeSell logs one ERROR line and
// returns. Both return whether the row closed.
bool ConStrTradeBuy(const core::Document& x, const Db& db, PatternObj& ObjNP, double CPrice, Redis& r);
bool ConStrTradeSell(const core::Document& x, const Db& db, PatternObj& ObjNP, double CPrice, Redis& r);

// The executors the worker loops reach through executors(): one call's entry or management work
// for one record. The candlestick one lets errors through to the loop; the chart one logs them.
void candle_executor(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD);
void chart_executor(PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD, const Db& db);

}  // namespace pattern_engine
