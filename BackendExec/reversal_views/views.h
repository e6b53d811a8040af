#pragma once
// The Golden strategy views: their pipelines as constant documents, and the run that replaces
// them in the trade database.
//
// The views hold no data. The database evaluates them at every read, with its own clock, against
// the Golden script documents, the Golden trade reports, the contract masters and LivePrice; the
// Golden executor reads them over and over. Building a pipeline touches no database. A value of a
// script, trade report or contract row that does not convert or compute drops that document out
// of a view or gives null (0 for a price) there, instead of failing the read for every script.
//
// Views, in the order in which run() replaces them:
//   Today_AllGoldenTrades  on the first of trade_collections(): today's (India day) trade reports
//                          and every trade still open, whatever its day (the broker holds it)
//   GoldenTradeView        on GoldenStretegyScriptDetail: one row per script that may trade now;
//                          its profit and loss counts every lot of a trade at its own price
//   TGSL_ExitViewGolden    on Today_AllGoldenTrades: open lots due for exit now (at a live price
//                          above 0; a trade from an earlier day is due at once)
//   Exit_DSCont_Sq_Off     on GoldenStretegyScriptDetail: every script with its open trades
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace reversal_views {

inline constexpr const char* kTodayTrades = "Today_AllGoldenTrades";
inline constexpr const char* kGoldenTradeView = "GoldenTradeView";
inline constexpr const char* kExitView = "TGSL_ExitViewGolden";
inline constexpr const char* kControlView = "Exit_DSCont_Sq_Off";
inline constexpr const char* kScripts = "GoldenStretegyScriptDetail";

// The trade-report collections that Today_AllGoldenTrades covers, in order:
// {"MomentumPicker_TradeReport"}.
const std::vector<std::string>& trade_collections();

// Token-lookup expression: the "Token" (as stored) of the first element of nfodata1 whose
// "Option Type" equals OType, whose "Strike Price" as an integer equals AStrike and whose
// "Expiry Date" equals Expirydate; missing when none matches. Each argument is placed in the
// expression unchanged (a "$field" text is a path, anything else a literal).
core::Document gettoken(const core::Value& AStrike, const core::Value& OType, const core::Value& Expirydate,
                        const core::Value& nfodata1);
// The same search yielding {Token, TradingSymbol} of the first matching element.
core::Document get_token_and_symbol(const core::Value& AStrike, const core::Value& OType, const core::Value& Expirydate,
                                    const core::Value& nfodata1);

// Today_AllGoldenTrades: four stages, then one $unionWith (carrying its own copy of the four)
// for every collection after the first.
core::Array trade_pipeline(const std::vector<std::string>& collections = trade_collections());
// GoldenTradeView: stages 1-30 (gate, contract rows, expiry, lots, live price, trade counts,
// spread) and stages 31-67 (strike grid, premium-range search, main contracts, per-lot targets
// and stops, last status, profit and loss, final projection).
core::Array golden_trade_first_stages();
core::Array golden_trade_last_stages();
core::Array golden_trade_pipeline();  // the 67 stages
// TGSL_ExitViewGolden: nine stages.
core::Array tgsl_pipeline();
// Exit_DSCont_Sq_Off: eleven stages.
core::Array exit_pipeline();

struct ViewDefinition {
  std::string name;
  std::string view_on;
  core::Array pipeline;
};
// The four views in their order of creation.
std::vector<ViewDefinition> view_definitions();

// "✅ View '<name>' created with today's trades from all collections."
std::string created_message(const std::string& view);

// A failed step of the run; what() names the step and carries the database's error.
class StepError : public std::runtime_error {
 public:
  StepError(const std::string& step, const std::string& error) : std::runtime_error(step + ": " + error), step_(step) {}
  const std::string& step() const { return step_; }

 private:
  std::string step_;
};

// Replaces one view: lists the database's names afresh, drops `name` when it is among them
// (view or collection, documents included), creates the view and writes `message` and a line
// end to out. Nothing is checked between the steps; the message is written only once the
// creation succeeded. Throws StepError naming the step that failed.
void recreate_view(const core::mongo::Database& db, const std::string& name, const std::string& view_on,
                   const core::Array& pipeline, const std::string& message, std::ostream& out);

// One document in literal dict text, as one listing line (without the line end).
std::string listing_line(const core::Document& doc);

// The whole run: the four views in order, with the documents of TGSL_ExitViewGolden listed one
// line each, as read, between the third and the fourth message. Stops at the first failure
// (StepError); nothing is retried or undone.
void run(const core::mongo::Database& db, std::ostream& out);

}  // namespace reversal_views
