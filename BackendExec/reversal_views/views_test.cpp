// The shapes that readers and other code rely on: the contract lookup expressions as the
// executor's side expects them, the stage lists' lengths and order, the literal dict lines.
// What the views compute is tested against a docstore by the view fixtures.
#include "BackendExec/reversal_views/views.h"

#include <gtest/gtest.h>

namespace rv = reversal_views;

namespace {
// The index counts from 0 while stages are numbered from 1, so stage 32 is read with i = 31. The
// result refers into p, so callers pass a named array that outlives it.
const core::Document& stage_body(const core::Array& p, size_t i, const char* op) {
  return p.at(i).as_document().at(op).as_document();
}
}  // namespace

namespace {
// A row's strike as a whole number: "24500" and the broker's "24500.0" alike.
const std::string kStrike = R"({"$let": {"vars": {"s": {"$convert": {"input": "$$item.Strike Price", "to": "double",
    "onError": null, "onNull": null}}}, "in": {"$cond": {"if": {"$and": [{"$eq": [{"$mod": ["$$s", 1]}, 0]},
    {"$lte": [{"$abs": "$$s"}, 2147483647]}]}, "then": {"$toInt": "$$s"}, "else": null}}}})";

// Expands the mark @S to kStrike before parsing, so an expected expression stays short where the
// full strike conversion would stand.
core::Document with_strike(std::string text) {
  // Each search restarts at the beginning of the text; the loop ends because kStrike itself
  // contains no @S.
  for (size_t at; (at = text.find("@S")) != std::string::npos;) text.replace(at, 2, kStrike);
  return core::from_json(text);
}
}  // namespace

TEST(ContractLookup, ExpressionsHaveTheAgreedShapeAndEmbedArgumentsUnchanged) {
  // Field paths go in here, next to the plain text "CE". When no row passes the $filter,
  // $arrayElemAt reads index 0 of an empty array, which gives a missing value rather than an
  // error.
  EXPECT_EQ(rv::gettoken("$ATMStrike", "CE", "$Expirydate", "$NFOData"), with_strike(R"({"$arrayElemAt": [{"$map": {
      "input": {"$filter": {"input": "$NFOData", "as": "item", "cond": {"$and": [
        {"$eq": ["$$item.Option Type", "CE"]}, {"$eq": [@S, "$ATMStrike"]},
        {"$eq": ["$$item.Expiry Date", "$Expirydate"]}]}}},
      "as": "match", "in": "$$match.Token"}}, 0]})"));
  // A literal strike and a literal array stay literals, with their own types.
  core::Array rows{core::Value(core::Document{{"Token", "1"}})};
  // The strike is a 32-bit integer, the type that $toInt yields in kStrike. A row strike such as
  // "24500.5" leaves 0.5 after $mod and becomes null there, so it cannot equal a whole strike.
  core::Document e = rv::get_token_and_symbol(int32_t{450}, "PE", "2026-12-31", rows);
  EXPECT_EQ(e, with_strike(R"({"$arrayElemAt": [{"$map": {
      "input": {"$filter": {"input": [{"Token": "1"}], "as": "item", "cond": {"$and": [
        {"$eq": ["$$item.Option Type", "PE"]}, {"$eq": [@S, 450]},
        {"$eq": ["$$item.Expiry Date", "2026-12-31"]}]}}},
      "as": "match", "in": {"Token": "$$match.Token", "TradingSymbol": "$$match.Trading Symbol"}}}, 0]})"));
}

TEST(Pipelines, StageCountsAndTheExpressionsEmbeddedInTheTradeView) {
  // The default list holds one collection, so no $unionWith follows the four day stages.
  EXPECT_EQ(rv::trade_pipeline().size(), 4u);
  EXPECT_EQ(rv::golden_trade_first_stages().size(), 30u);
  EXPECT_EQ(rv::golden_trade_last_stages().size(), 37u);
  EXPECT_EQ(rv::tgsl_pipeline().size(), 9u);
  EXPECT_EQ(rv::exit_pipeline().size(), 11u);

  core::Array p = rv::golden_trade_pipeline();
  // A fatal check: the reads below go up to index 66, so the test must stop here if the list is
  // shorter.
  ASSERT_EQ(p.size(), 67u);
  const core::Document& s32 = stage_body(p, 31, "$addFields");
  // The lookup returns the token as stored, so this stage wraps it in $toInt. Both sides search
  // the same ATM strike and differ only in the option type.
  EXPECT_EQ(s32.at("MainCEToken"),
            core::Value(core::Document{{"$toInt", rv::gettoken("$ATMStrike", "CE", "$Expirydate", "$NFOData")}}));
  EXPECT_EQ(s32.at("MainPEToken"),
            core::Value(core::Document{{"$toInt", rv::gettoken("$ATMStrike", "PE", "$Expirydate", "$NFOData")}}));
  const core::Document& s50 = stage_body(p, 49, "$addFields");
  // This lookup uses the strike held in MainCEStrike instead of the ATM strike, and has no $toInt
  // around it because it yields a document of two fields.
  EXPECT_EQ(s50.at("MainCEInfo"),
            core::Value(rv::get_token_and_symbol("$MainCEStrike", "CE", "$Expirydate", "$NFOData")));
  EXPECT_EQ(s50.at("MainPEInfo"),
            core::Value(rv::get_token_and_symbol("$MainPEStrike", "PE", "$Expirydate", "$NFOData")));

  // Stage 57: the twelve levels in their order, lot 2 taking the values with suffix 1.
  const core::Document& s57 = stage_body(p, 56, "$addFields");
  // The names are collected in the document's own order, so a moved level fails the comparison
  // just as a missing or extra one does.
  std::vector<std::string> names;
  for (const auto& [k, v] : s57) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"C_ttg1", "C_tsl1", "P_ttg1", "P_tsl1", "C_ttg2", "C_tsl2", "P_ttg2",
                                             "P_tsl2", "C_ttg3", "C_tsl3", "P_ttg3", "P_tsl3"}));
  // A value that is not a number is read as null, so the level is null rather than a type error.
  const char* v = R"({"$cond": {"if": {"$isNumber": "$SL value1"}, "then": "$SL value1", "else": null}})";
  // With PriceP 200 and SL value1 10, "Percentage" gives 200 - 200 * 10 / 100 = 180 for BUY and
  // 220 for SELL, while "Point" gives 190 and 210. Only the percentage results are rounded. A Lot
  // Size2 of 0, or another strategy or trade type, gives null.
  std::string expected = R"({"$cond": {"if": {"$ne": ["$Lot Size2", 0]}, "then": {"$switch": {"branches": [
      {"case": {"$and": [{"$eq": ["$strategytype", "Percentage"]}, {"$eq": ["$TradeType", "BUY"]}]},
       "then": {"$round": [{"$subtract": ["$PriceP", {"$divide": [{"$multiply": ["$PriceP", @V]}, 100]}]}, 2]}},
      {"case": {"$and": [{"$eq": ["$strategytype", "Percentage"]}, {"$eq": ["$TradeType", "SELL"]}]},
       "then": {"$round": [{"$add": ["$PriceP", {"$divide": [{"$multiply": ["$PriceP", @V]}, 100]}]}, 2]}},
      {"case": {"$and": [{"$eq": ["$strategytype", "Point"]}, {"$eq": ["$TradeType", "BUY"]}]},
       "then": {"$subtract": ["$PriceP", @V]}},
      {"case": {"$and": [{"$eq": ["$strategytype", "Point"]}, {"$eq": ["$TradeType", "SELL"]}]},
       "then": {"$add": ["$PriceP", @V]}}], "default": null}}, "else": null}})";
  // Each of the four branches holds one @V; the replacement contains none, so the loop ends.
  for (size_t at; (at = expected.find("@V")) != std::string::npos;) expected.replace(at, 2, v);
  EXPECT_EQ(s57.at("P_tsl2"), core::Value(core::from_json(expected)));

  // Stage 67 removes 34 working fields and nothing else.
  const core::Document& s67 = stage_body(p, 66, "$project");
  EXPECT_EQ(s67.size(), 34u);
  // A value of 0 makes $project drop the named field and keep the others. The failing field's name
  // is printed with the error.
  for (const auto& [k, v] : s67) EXPECT_EQ(v, core::Value(int32_t{0})) << k;
}

TEST(Pipelines, EveryFurtherTradeCollectionAddsAUnionWithItsOwnCopyOfTheDayStages) {
  core::Array one = rv::trade_pipeline();
  // The first collection is the one the view is created on, so the pipeline does not name it; only
  // the second appears, giving 4 + 1 stages.
  core::Array two = rv::trade_pipeline({"MomentumPicker_TradeReport", "Other_TradeReport"});
  ASSERT_EQ(two.size(), 5u);
  const core::Document& u = stage_body(two, 4, "$unionWith");
  EXPECT_EQ(u.at("coll"), core::Value("Other_TradeReport"));
  // $unionWith reads its collection separately from the stages before it, so without this copy the
  // other collection's reports would join without the day filtering.
  EXPECT_EQ(u.at("pipeline"), core::Value(one));
}

TEST(Program, ViewsMessagesAndListingLines) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& v : rv::view_definitions()) got.emplace_back(v.name, v.view_on);
  // The order matters as well as the pairs: TGSL_ExitViewGolden reads Today_AllGoldenTrades, which
  // therefore comes earlier in the list.
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"Today_AllGoldenTrades", "MomentumPicker_TradeReport"},
                                                              {"GoldenTradeView", "GoldenStretegyScriptDetail"},
                                                              {"TGSL_ExitViewGolden", "Today_AllGoldenTrades"},
                                                              {"Exit_DSCont_Sq_Off", "GoldenStretegyScriptDetail"}}));
  // The check mark is written as its UTF-8 bytes, so the expected text does not depend on how the
  // source file's encoding is read.
  EXPECT_EQ(rv::created_message("GoldenTradeView"),
            "\xE2\x9C\x85 View 'GoldenTradeView' created with today's trades from all collections.");
  // One field for each kind of value the listing must tell apart: text, both integer widths, a
  // fraction, null, a boolean, an array and a nested document.
  core::Document d{{"Trade", "Open"},
                   {"ExitPrice", int32_t{0}},
                   {"OptionPrice", 101.5},
                   {"Lot1SOE", nullptr},
                   {"ok", true},
                   {"Lots", core::Array{core::Value(int64_t{75}), core::Value("x")}},
                   {"LivePriceData", core::Document{{"_id", int32_t{35001}}, {"Price", 101.5}}}};
  // The line follows Python's dict notation: None and True, single quotes around text, and no mark
  // of integer width, so the 64-bit 75 prints like a 32-bit one. Fields keep their insertion
  // order.
  EXPECT_EQ(rv::listing_line(d),
            "{'Trade': 'Open', 'ExitPrice': 0, 'OptionPrice': 101.5, 'Lot1SOE': None, 'ok': True, "
            "'Lots': [75, 'x'], 'LivePriceData': {'_id': 35001, 'Price': 101.5}}");
}
