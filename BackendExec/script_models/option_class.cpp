/*
 * Builds the in-memory state of one option script from its settings document, then recovers the
 * positions it already holds from its trade report. build() goes first: it loads the contract
 * rows, converts the settings, points TRColl at the report collection and counts legs. The restore
 * steps filter TRColl by those settings, so they cannot run earlier. Closed legs are read before
 * open ones, because open legs overwrite what the closed ones filled in. Last, a held position
 * replaces the document's expiry with that of its contracts.
 */
#include <spdlog/spdlog.h>

#include <array>

#include "BackendExec/script_models/record_fields.h"
#include "BackendExec/script_models/script_models.h"
#include "core/py/py.h"

namespace script_models {

using detail::field;
using detail::FoundRows;
using detail::Triple;

namespace {

void restore_held_expiry(OptionClass& o);

// The segments that have a contract master; any other "Exchange" has no rows.
bool known_segment(const std::string& exchange) {
  return exchange == "NFO" || exchange == "NSE" || exchange == "BFO" || exchange == "MCX" || exchange == "CDS";
}

core::mongo::FindOptions newest_first() {
  core::mongo::FindOptions o;
  o.sort = core::Document{{"_id", -1}};
  return o;
}

// Returns at most one document, wrapped so that the restores read it like a longer result. With a
// single row, a field it lacks exists in no row, and reading it throws MissingField.
FoundRows newest(const core::mongo::Collection& coll, const core::Document& filter) {
  std::vector<core::Document> docs;
  if (auto d = coll.find_one(filter, newest_first())) docs.push_back(std::move(*d));
  return FoundRows(std::move(docs));
}

}  // namespace

OptionClass::OptionClass(const core::Document& sdata, ContractCache* cache) : OptionClass(sdata, db(), cache) {}

// TRColl gets an empty name at first, because the real one depends on STG and Targettype, which
// build() reads. A throw in any step leaves no object.
OptionClass::OptionClass(const core::Document& sdata, const core::mongo::Database& database, ContractCache* cache)
    : TRColl(database, std::string()) {
  build(sdata, database, cache);
  restore_closed_legs();
  // Must follow the closed legs, since it overwrites slots without a guard. In the reverse order a
  // closed "XX" leg could replace an open main call.
  restore_open_legs();
  restore_three_levels();
  restore_held_expiry(*this);
}

namespace {
// A held position is carried at its own contracts' expiry, which may differ from the document's
// (the engine picks the expiry when it enters and only again once flat).
void restore_held_expiry(OptionClass& o) {
  if (o.iLT <= 0 || !o.nfodata) return;
  const ContractTable& nfodata = *o.nfodata;
  core::Document open = o.rows_filter();
  open.append("Trade", "Open");
  const auto token_col = nfodata.column("Token");
  const auto expiry_col = nfodata.column("Expiry Date");
  if (!token_col || !expiry_col) return;
  for (const auto& row : o.TRColl.find(open)) {
    const core::Value* token = row.get("Token");
    // Tokens are matched as text, so a leg with a missing or numeric token is passed over.
    if (!token || !token->is_string()) continue;
    for (size_t i = 0; i < nfodata.size(); ++i) {
      const core::Value& t = nfodata.at(i, *token_col);
      const core::Value& e = nfodata.at(i, *expiry_col);
      // A contract with an empty expiry does not end the search. Example: an open leg with token
      // "42420" meets the contract row "42420" dated "2027-01-07", and Expirydate takes that date.
      if (t.is_string() && t.as_string() == token->as_string() && e.is_string() && !e.as_string().empty()) {
        o.Expirydate = e;
        return;
      }
    }
  }
}
}  // namespace

// Selects this script's legs of one option type and one trade state. STG is absent because the
// collection name already contains it. filter_value refuses a stored document such as {"$ne": ""},
// which the store would otherwise run as an operator. DeleteSignal must be stored as false: a leg
// without the field does not match. A null Dataid matches legs whose Dataid is null or absent.
core::Document OptionClass::leg_filter(std::string_view option_type, std::string_view trade) const {
  return core::Document{{"Username", detail::filter_value(Username, "Username")},
                        {"Targettype", detail::filter_value(Targettype, "Targettype")},
                        {"Option Type", option_type},
                        {"MainSymbol", detail::filter_value(MainSymbol, "MainSymbol")},
                        {"Trade", trade},
                        {"GroupN", detail::filter_value(GroupN, "GroupN")},
                        {"DeleteSignal", false},
                        {"Dataid", detail::filter_value(Dataid, "_id")}};
}

core::Document OptionClass::rows_filter() const {
  return core::Document{{"DeleteSignal", false},
                        {"Username", detail::filter_value(Username, "Username")},
                        {"Targettype", detail::filter_value(Targettype, "Targettype")},
                        {"STG", detail::filter_value(STG, "STG")},
                        {"MainSymbol", detail::filter_value(MainSymbol, "MainSymbol")},
                        {"GroupN", detail::filter_value(GroupN, "GroupN")},
                        {"Dataid", detail::filter_value(Dataid, "_id")}};
}

std::string OptionClass::contract_collection() const {
  return detail::checked_collection_name("Raroduviru_" + detail::name_piece(Exchange, "Exchange"));
}

void OptionClass::build(const core::Document& sdata, const core::mongo::Database& database, ContractCache* cache) {
  // Contract rows of the underlying.
  Exchange = field(sdata, "Exchange");
  if (!Exchange.is_string())
    throw ConversionError(std::string("script record: \"Exchange\" is a ") + Exchange.type_name() +
                          ", not text; it names the contract master");
  const std::string& exchange = Exchange.as_string();
  const core::Value& underlying = detail::filter_value(field(sdata, "MainSymbol"), "MainSymbol");
  // Held back as a callable so that a cache hit costs no query; scripts on the same exchange and
  // underlying then share one read-only table.
  auto fetch = [&]() -> ContractRows {
    if (!known_segment(exchange)) return std::make_shared<const ContractTable>();
    core::mongo::FindOptions no_id;
    no_id.projection = core::Document{{"_id", 0}};
    return std::make_shared<const ContractTable>(
        database.collection("Raroduviru_" + exchange).find(core::Document{{"Symbol", underlying}}, no_id));
  };
  nfodata = cache ? cache->get_or_fetch(exchange, underlying, fetch) : fetch();

  // A document without _id gives a null Dataid and a warning, not a failure; the filters then pick
  // up legs that carry no Dataid.
  Dataid = detail::dataid_of(sdata);

  // Settings.
  Token = field(sdata, "Token");
  Sym = field(sdata, "Symbol");
  Username = field(sdata, "Username");
  Expirytype = field(sdata, "Expirytype");
  Targettype = field(sdata, "Targettype");
  strategytype = field(sdata, "strategytype");
  // A missing value stays not-a-number; the entry refuses the levels made from it.
  Targetvalue = detail::to_float(detail::checked_level(field(sdata, "Target value"), "Target value"), "Target value");
  SLvalue = detail::to_float(detail::checked_level(field(sdata, "SL value"), "SL value"), "SL value");
  // Fractions are cut off: 2.9 becomes 2, and 0.5 becomes 0, which is refused like a negative
  // count. The text "2" is accepted, "2.0" is not.
  LotSize = detail::checked_count(detail::to_int(field(sdata, "Lot Size"), "Lot Size"), "Lot Size", ZeroCount::Refused);
  DepthofStrike = detail::to_int(field(sdata, "DepthofStrike"), "DepthofStrike");
  Spread = detail::to_int(field(sdata, "Spread"), "Spread");
  ProductType = field(sdata, "Product Type");
  TE = field(sdata, "TradeExecution");
  EntryTime = field(sdata, "Entry Time");
  ExitTime = field(sdata, "Exit Time");
  Expirydate = field(sdata, "Expirydate");
  MainSymbol = field(sdata, "MainSymbol");
  Trading = field(sdata, "Trading");
  STG = field(sdata, "STG");
  Profit = field(sdata, "Profit");
  Loss = field(sdata, "Loss");
  Planname = field(sdata, "Planname");
  allow_new_trade = true;
  DeleteSignal = field(sdata, "DeleteSignal");
  DeepStrike = field(sdata, "DeepStrike");
  StrikeType = field(sdata, "StrikeType");
  LowerRange = field(sdata, "LowerRange");
  HigherRange = field(sdata, "HigherRange");
  CEDepthLower = field(sdata, "CEDepthLower");
  CEDepthHigher = field(sdata, "CEDepthHigher");
  PEDepthLower = field(sdata, "PEDepthLower");
  PEDepthHigher = field(sdata, "PEDepthHigher");
  CEDeepLower = field(sdata, "CEDeepLower");
  CEDeepHigher = field(sdata, "CEDeepHigher");
  PEDeepLower = field(sdata, "PEDeepLower");
  PEDeepHigher = field(sdata, "PEDeepHigher");
  GroupN = field(sdata, "GroupN");
  SEDate = field(sdata, "SEDate");

  // Start values.
  FT = 0;
  TradeCount = field(sdata, "TradeCount");
  CPnL = 0;
  ReCheck = true;

  // Trade-report collection.
  ExitRuleO = field(sdata, "ExitRuleO");
  TradeOpen = 0;
  // STG and Targettype must be set by now. From here on TRColl is the real report, for example
  // "ShortStraddle_LWTradeReport", which the counters and restores query.
  TRColl = database.collection(option_report_name(STG, Targettype));

  // The weekly rules take the lot from the contract master, so 0 units per lot may stand here.
  Lot = detail::checked_count(field(sdata, "Lot"), "Lot", ZeroCount::Allowed);
  Quantity = 0;
  Lotvalue = 0;

  // Counters of the trade report.
  TaskTime = field(sdata, "TaskTime");
  // A "Delivery" product counts the day in TaskTime, so an unreadable TaskTime stops it; an
  // "Intraday" one counts the current day and ignores the value.
  const std::string today_str = detail::counting_day(ProductType, TaskTime);
  const core::Value& user = detail::filter_value(Username, "Username");
  const core::Value& ttype = detail::filter_value(Targettype, "Targettype");
  const core::Value& main_symbol = detail::filter_value(MainSymbol, "MainSymbol");
  const core::Value& group = detail::filter_value(GroupN, "GroupN");
  const core::Value& dataid = detail::filter_value(Dataid, "_id");
  const std::string& stg = STG.as_string();
  iLT = TRColl.count_documents(core::Document{{"Username", user},
                                              {"Targettype", ttype},
                                              {"STG", stg},
                                              {"MainSymbol", main_symbol},
                                              {"Trade", "Open"},
                                              {"GroupN", group},
                                              {"DeleteSignal", false},
                                              {"Dataid", dataid}});
  // A one-time-exit pair rebuilt with one leg closed: its one-time exit has fired, so the
  // partner is due as it would have been before the restart.
  if (iLT == 1 && detail::text_is(Targettype, "OneTimeExit"))
    for (std::string_view w : {"Straddle", "Strangle", "Spread", "Ratio", "Covered"})
      if (detail::text_contains(STG, w)) TradeOpen = 1;
  // There is no "Trade" key here, so legs of the day count whether they are still open or already
  // closed.
  const core::Document day_legs{
      {"Username", user}, {"Targettype", ttype},   {"STG", stg},       {"MainSymbol", main_symbol},
      {"GroupN", group},  {"DeleteSignal", false}, {"Dataid", dataid}, {"ETime", detail::day_prefix_regex(today_str)}};
  iTR = TRColl.count_documents(day_legs);

  // Positions of the day by the legs per position of the family; a later family wins.
  struct Family {
    std::vector<std::string_view> words;
    double legs;
  };
  // Order matters, as a later family that matches overwrites the result. "StraddleLadder" with 6
  // legs first gives 6 / 2 = 3, then the last entry makes it 6 / 3 = 2. The words are matched with
  // their capitals.
  static const std::array<Family, 4> families{{
      {{"Straddle", "Strangle", "Spread", "Ratio", "Covered"}, 2},
      {{"IronButterfly", "IronCondor", "ShortFourLegStretegy", "LongFourLegStretegy"}, 4},
      {{"ShortShifting", "LongShifting"}, 2},
      {{"Ladder", "Collar"}, 3},
  }};
  bool matched = false;
  for (const auto& f : families) {
    for (auto w : f.words) {
      if (detail::text_contains(STG, w)) {
        // Divided as floating point so that an incomplete position shows: 3 straddle legs give
        // 1.5.
        Trade = static_cast<double>(iTR) / f.legs;
        matched = true;
        break;
      }
    }
  }
  if (!matched) {
    // Left unset, every entry test of the engine would fail on this script.
    Trade = 0.0;
    spdlog::warn(
        "Option script of user {} group {}: strategy name \"{}\" names no strategy "
        "family; positions of the day counted as 0.0",
        core::py::str(Username), core::py::str(GroupN), stg);
  }

  if (iTR == 0) {
    TradeOpenCE = 0;
    TradeOpenPE = 0;
  } else {
    // The day's filter narrowed to one option type. The two results include closed legs as well,
    // and "XX" legs are in neither.
    auto typed = [&](const char* option_type) {
      return core::Document{{"Username", user},
                            {"Targettype", ttype},
                            {"STG", stg},
                            {"MainSymbol", main_symbol},
                            {"GroupN", group},
                            {"DeleteSignal", false},
                            {"ETime", detail::day_prefix_regex(today_str)},
                            {"Option Type", option_type},
                            {"Dataid", dataid}};
    };
    TradeOpenCE = TRColl.count_documents(typed("CE"));
    TradeOpenPE = TRColl.count_documents(typed("PE"));
  }

  WorkingDay = field(sdata, "WorkingDay");
  auto profile = database.collection("UserProfile").find_one(core::Document{{"Username", user}});
  if (!profile) throw NotYetStored("script record: the script's user has no UserProfile document");
  const core::Value* plan_expiry = profile->get("PlanExpiry");
  if (!plan_expiry) throw MissingField("PlanExpiry");
  ClientEx = *plan_expiry;

  // Leg slots start empty (the members' initial values); nothing here has touched them.
}

// Refills the main and hedge slots from the newest closed leg of each role, for the exact target
// type "Leg vice". The lookups must come before the "XX" part, whose guards depend on which put
// slots they filled.
void OptionClass::restore_closed_legs() {
  if (!detail::text_is(Targettype, "Leg vice")) return;
  const Triple main_ce{&MainCEToken, &MainCESymbol, &MainCEStrike};
  const Triple hedge_ce{&HedgeCEToken, &HedgeCESymbol, &HedgeCEStrike};
  const Triple main_pe{&MainPEToken, &MainPESymbol, &MainPEStrike};
  const Triple hedge_pe{&HedgePEToken, &HedgePESymbol, &HedgePEStrike};

  struct Lookup {
    const char* option_type;
    const char* role;
    const Triple* triple;  // guarded by its own strike
  };
  const Lookup lookups[] = {
      {"CE", "First", &main_ce}, {"CE", "Second", &hedge_ce}, {"PE", "First", &main_pe}, {"PE", "Second", &hedge_pe}};
  for (const auto& l : lookups) {
    core::Document filter = leg_filter(l.option_type, "Close");
    filter.append("Hashing", l.role);
    FoundRows doc = newest(TRColl, filter);
    if (!doc.empty() && detail::equals_zero(*l.triple->strike)) detail::fill(*l.triple, doc, 0);
  }

  // The main leg of a covered strategy; its guards are the put-side strikes.
  FoundRows xx = newest(TRColl, leg_filter("XX", "Close"));
  if (xx.empty()) return;
  // The strike guard is tested first, so "Hashing" is read, and its absence throws, only if the
  // guard passes. Example: a closed CE "First" at 24100 and XX "First" at 24000, with no put legs,
  // leave both main slots at 24000.
  if (detail::equals_zero(MainPEStrike) && detail::text_is(xx.cell(0, "Hashing"), "First"))
    detail::fill(main_ce, xx, 0);
  // Guarded by the hedge put: after a covered put with its hedge at 23500, the main put slot stays
  // empty while the main call slot holds the covered leg.
  if (detail::equals_zero(HedgePEStrike) && detail::text_is(xx.cell(0, "Hashing"), "First"))
    detail::fill(main_pe, xx, 0);
}

// Runs for each target type and without guards, so an open leg replaces what a slot holds. Rows
// come in the store's order: of two open "First" calls the one found first wins, not the newest.
void OptionClass::restore_open_legs() {
  const Triple main_ce{&MainCEToken, &MainCESymbol, &MainCEStrike};
  const Triple hedge_ce{&HedgeCEToken, &HedgeCESymbol, &HedgeCEStrike};
  const Triple main_pe{&MainPEToken, &MainPESymbol, &MainPEStrike};
  const Triple hedge_pe{&HedgePEToken, &HedgePESymbol, &HedgePEStrike};
  struct Step {
    const char* option_type;
    const Triple* first;  // takes the first "First" row
    const char* second_role;
    const Triple* second;  // takes the first row of second_role
  };
  // The "XX" step stands last so that a covered main leg wins over separate calls and puts. It
  // looks for "First" twice, so the same row fills both main slots.
  const Step steps[] = {{"CE", &main_ce, "Second", &hedge_ce},
                        {"PE", &main_pe, "Second", &hedge_pe},
                        {"XX", &main_ce, "First", &main_pe}};
  for (const auto& s : steps) {
    FoundRows rows(TRColl.find(leg_filter(s.option_type, "Open")));
    if (rows.empty()) continue;
    // A negative index means no row has the role, and the slot keeps its value. If no row at all
    // has "Hashing", the lookup throws MissingField.
    if (long i = rows.first_with_role("First"); i >= 0) detail::fill(*s.first, rows, i);
    if (long i = rows.first_with_role(s.second_role); i >= 0) detail::fill(*s.second, rows, i);
  }
}

void OptionClass::restore_three_levels() {
  OnePrice = TwoPrice = ThreePrice = core::Value(int32_t{0});
  for (core::Value* v :
       {&OneMainStrike, &TwoMainStrike, &ThreeMainStrike, &OneMainToken, &TwoMainToken, &ThreeMainToken})
    *v = core::Value(int32_t{0});
  for (core::Value* v : {&OneMainSymbol, &TwoMainSymbol, &ThreeMainSymbol}) *v = core::Value("");
  for (core::Value* v :
       {&OneHedgeStrike, &TwoHedgeStrike, &ThreeHedgeStrike, &OneHedgeToken, &TwoHedgeToken, &ThreeHedgeToken})
    *v = core::Value(int32_t{0});
  for (core::Value* v : {&OneHedgeSymbol, &TwoHedgeSymbol, &ThreeHedgeSymbol}) *v = core::Value("");

  const std::array<const char*, 3> roles{"First", "Second", "Third"};
  const std::array<Triple, 3> main{{{&OneMainToken, &OneMainSymbol, &OneMainStrike},
                                    {&TwoMainToken, &TwoMainSymbol, &TwoMainStrike},
                                    {&ThreeMainToken, &ThreeMainSymbol, &ThreeMainStrike}}};
  const std::array<Triple, 3> hedge{{{&OneHedgeToken, &OneHedgeSymbol, &OneHedgeStrike},
                                     {&TwoHedgeToken, &TwoHedgeSymbol, &TwoHedgeStrike},
                                     {&ThreeHedgeToken, &ThreeHedgeSymbol, &ThreeHedgeStrike}}};

  // Newest closed call and put legs: the level their "Hashing" names.
  auto closed_level = [&](const char* option_type, const std::array<Triple, 3>& side) {
    // Only the newest closed leg of the type is read, whatever its role. Closed calls "First" at
    // 24000 and then "Second" at 24100 fill level Two alone; level One stays zero.
    FoundRows doc = newest(TRColl, leg_filter(option_type, "Close"));
    if (doc.empty()) return;
    const core::Value& hashing = doc.cell(0, "Hashing");
    for (size_t l = 0; l < roles.size(); ++l)
      if (detail::text_is(hashing, roles[l])) detail::fill(side[l], doc, 0);
  };
  closed_level("CE", main);
  closed_level("PE", hedge);

  // Newest closed "XX" leg: level Two only, where no closed leg with a strike is.
  FoundRows xx = newest(TRColl, leg_filter("XX", "Close"));
  // With an "XX" leg present "Hashing" is read without a guard, so a leg lacking it throws here
  // even where restore_closed_legs() skipped it.
  if (!xx.empty() && detail::text_is(xx.cell(0, "Hashing"), "Second")) {
    if (detail::equals_zero(TwoMainStrike)) detail::fill(main[1], xx, 0);
    if (detail::equals_zero(TwoHedgeStrike)) detail::fill(hedge[1], xx, 0);
  }

  // Open legs overwrite: the first of each level in the store's order.
  auto open_levels = [&](const char* option_type, const std::array<Triple, 3>& side) {
    FoundRows rows(TRColl.find(leg_filter(option_type, "Open")));
    if (rows.empty()) return;
    for (size_t l = 0; l < roles.size(); ++l)
      if (long i = rows.first_with_role(roles[l]); i >= 0) detail::fill(side[l], rows, i);
  };
  open_levels("CE", main);
  open_levels("PE", hedge);

  // Runs after both open_levels() calls so that the covered leg wins: an open call at 24100 and
  // put at 23900 both give way to an "XX" leg at 24000.
  FoundRows open_xx(TRColl.find(leg_filter("XX", "Open")));
  if (!open_xx.empty()) {
    if (long i = open_xx.first_with_role("Second"); i >= 0) {
      detail::fill(main[1], open_xx, i);
      detail::fill(hedge[1], open_xx, i);
    }
  }

  LastCheckedDate = core::Value(int32_t{0});
  NSE_Open = 0;
}

// The match is exact: "future", "Leg vice " with a trailing blank, an empty text and non-text
// values all fall through to "PAW".
const char* option_report_code(const core::Value& targettype) {
  if (detail::text_is(targettype, "Future")) return "FW";
  if (detail::text_is(targettype, "Leg vice")) return "LW";
  if (detail::text_is(targettype, "OneTimeExit")) return "OTE";
  return "PAW";
}

// Joins strategy and code, as in "IronButterfly_OTETradeReport". A change to the pattern would
// point scripts at another collection, and their stored legs would no longer be found.
std::string option_report_name(const core::Value& stg, const core::Value& targettype) {
  return detail::checked_collection_name(detail::name_piece(stg, "STG") + "_" + option_report_code(targettype) +
                                         "TradeReport");
}

}  // namespace script_models
