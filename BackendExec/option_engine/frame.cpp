// The engine's frame: load, logger, the operation table, the live-price lookup,
// the market window gate and the expiry choice.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "BackendExec/option_engine/fourleg.h"
#include "BackendExec/option_engine/ladder.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/shifting.h"
#include "BackendExec/option_engine/strikes.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace option_engine {

// ---- Load frame -----------------------------------------------------------------------------

void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    script_models::load();
    logger();
  });
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> engine =
      core::log::engine_logger("option_engine", std::filesystem::path(store_links::log_dir()));
  return *engine;
}

void print(const std::string& line) { core::log::print_line(line); }

// ---- Operation table ----------------------------------------------------------------------------

namespace {
Operations& table() {
  static Operations ops = default_operations();
  return ops;
}
}  // namespace

// The straddle, iron and spread families (straddle.cpp, iron.cpp, spread.cpp).
void straddle_first_trade(const Db& db, Redis& r, OptionClass& o, double CPrice);
void straddle_exit(const core::Document& x, const Db& db, Redis& r, OptionClass& o, double CPrice);
void iron_first_trade(const Db& db, Redis& r, OptionClass& o, double CPrice);
void iron_exit(const core::Document& x, const Db& db, Redis& r, OptionClass& o, double CPrice);
void spread_first_trade(const Db& db, Redis& r, OptionClass& o, double CPrice);
void spread_exit(const core::Document& x, const Db& db, Redis& r, OptionClass& o, double CPrice);

Operations default_operations() {
  Operations ops;
  ops.DataUpdateReadOption = apply_control_keys;
  ops.ExitFunction = [](const Db& db, const core::Document& row, Redis& r, OptionClass& ObjNO, double CPrice) {
    close_leg(db, row, r, ObjNO, CPrice);
  };
  ops.strikeselection = strikes::strikeselection;
  ops.getpremium = [](const core::Value& strike, const std::string& type, const ContractRows& nfodata,
                      PriceBook& prices, const std::string& Expirydate) {
    return strikes::getpremium(strike, type, nfodata, prices, Expirydate);
  };
  auto family = [](std::string name, std::vector<std::string> words, Operations::First first, Operations::Cont cont,
                   bool stop_from_sl_value = true) {
    return Operations::Family{std::move(name), std::move(words), std::move(first), std::move(cont), stop_from_sl_value};
  };
  ops.families = {
      family("straddle and strangle", {"Straddle", "Strangle"}, straddle_first_trade, straddle_exit),
      family("iron butterfly and condor", {"IronButterfly", "IronCondor"}, iron_first_trade, iron_exit),
      family("spread, ratio and covered", {"Spread", "Ratio", "Covered"}, spread_first_trade, spread_exit),
      family("ladder and collar", {"Ladder", "Collar"}, ladder::first_entry, ladder::leg_exit),
      family("shifting", {"ShortShifting", "LongShifting"}, shifting::first_entry, shifting::leg_exit, false),
      family("four-leg", {"ShortFourLegStretegy", "LongFourLegStretegy"}, fourleg::first_entry, fourleg::leg_exit)};
  return ops;
}

Operations& operations() { return table(); }

ScopedOperations::ScopedOperations(Operations ops) : saved_(std::move(table())) { table() = std::move(ops); }
ScopedOperations::~ScopedOperations() { table() = std::move(saved_); }

void DataUpdateReadOption(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, RecordList* AObjNO) {
  table().DataUpdateReadOption(db, r, ObjNO, CPrice, AObjNO);
}
void ExitFunction(const Db& db, const core::Document& row, Redis& r, OptionClass& ObjNO, double CPrice) {
  table().ExitFunction(db, row, r, ObjNO, CPrice);
}
void strikeselection(const ContractRows& nfodata, PriceBook& prices, const std::string& Expirydate, OptionClass& ObjNO,
                     double CPrice) {
  table().strikeselection(nfodata, prices, Expirydate, ObjNO, CPrice);
}
double getpremium(const core::Value& strike, const std::string& option_type, const ContractRows& nfodata,
                  PriceBook& prices, const std::string& Expirydate) {
  return table().getpremium(strike, option_type, nfodata, prices, Expirydate);
}

#define OPTION_FAMILY(i, first_name, cont_name)                                                          \
  void first_name(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice) {                           \
    table().families.at(i).first(db, r, ObjNO, CPrice);                                                  \
  }                                                                                                      \
  void cont_name(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice) { \
    table().families.at(i).cont(row, db, r, ObjNO, CPrice);                                              \
  }
OPTION_FAMILY(0, FirstStrTradeExe, ConStrTradeExe)
OPTION_FAMILY(1, FirstTradeExeiron, ConTradeExeiron)
OPTION_FAMILY(2, FirstTradeExeBear, ConTradeExeBear)
OPTION_FAMILY(3, FirstTradeExeBullLS, ConTradeExeBullLS)
OPTION_FAMILY(4, FirstTradeExeDelta, ConTradeExeDelta)
OPTION_FAMILY(5, FirstTradeExeFourleg, ConTradeExeFourleg)
#undef OPTION_FAMILY

// ---- Live price and gate ------------------------------------------------------------------------

double checkprice(const OptionClass& ObjNO, PriceBook& prices) { return prices.get(ObjNO.Token).Price; }

double checkprice(const OptionClass& ObjNO, const Collection& CPriceColl) {
  return script_models::live_price(CPriceColl, ObjNO.Token).Price;
}

void rearm_closed(OptionClass& ObjNO) {
  bool rearm = util::is_text(ObjNO.ProductType, "Intraday");
  if (!rearm && ObjNO.ExitTime.is_string()) {
    const std::string now = core::clock::now_clock_text();
    rearm = util::is_text(ObjNO.Expirydate, core::clock::now_iso_day_text()) && ObjNO.ExitTime.as_string() >= now;
  }
  if (rearm) {
    ObjNO.allow_new_trade = true;
    ObjNO.Trade = 0;
  }
}

bool opentotrade(OptionClass& ObjNO, Redis& r) { return opentotrade(ObjNO, r.exists("NSE_Open")); }

bool opentotrade(OptionClass& ObjNO, bool market_open) {
  if (!market_open) return false;
  const std::string now = core::clock::now_clock_text();
  if (now > "09:15:00" && now < "15:30:00") return true;
  rearm_closed(ObjNO);
  return false;
}

// ---- Expiry choice ------------------------------------------------------------------------------

Expiry ExpiryCal(const Db& db, OptionClass& ObjNO, const core::Value& Expirytype) {
  core::mongo::FindOptions no_id;
  no_id.projection = core::Document{{"_id", int32_t{0}}};
  const std::string coll = ObjNO.contract_collection();
  std::vector<core::Document> rows =
      db.collection(coll).find(core::Document{{"Symbol", util::scalar(ObjNO.MainSymbol, "MainSymbol")}}, no_id);
  if (rows.empty()) throw std::runtime_error("no contract rows of " + util::text(ObjNO.MainSymbol) + " in " + coll);

  // Expiries on or after today that have option rows; a futures-only date has no strike to trade.
  const std::string today = core::clock::now_iso_day_text();
  std::set<std::string> future;
  for (const auto& row : rows) {
    const core::Value* date = row.get("Expiry Date");
    if (!date || date->is_null() || (date->is_string() && date->as_string().empty())) continue;  // no date
    if (!date->is_string()) throw std::runtime_error("an \"Expiry Date\" of " + coll + " is not text");
    core::clock::parse(date->as_string(), "%Y-%m-%d");  // a malformed date fails the choice
    const core::Value* type = row.get("Option Type");
    if (!type || !(util::is_text(*type, "CE") || util::is_text(*type, "PE"))) continue;
    if (date->as_string() >= today) future.insert(date->as_string());
  }
  if (future.empty()) throw std::runtime_error("No future expiry dates found in database");

  std::vector<std::string> dates(future.begin(), future.end());
  std::map<std::string, std::string> months;  // "YYYY-MM" -> last expiry of the month
  for (const auto& d : dates) months[d.substr(0, 7)] = d;
  std::vector<std::string> monthly;
  for (const auto& [m, d] : months) monthly.push_back(d);

  auto lots = [&](const core::Value& v, const char* name) {
    if (auto n = util::whole(v)) return *n;
    throw std::runtime_error(std::string(name) + " " + core::py::repr(v) + " is not a whole number");
  };
  const std::string type = Expirytype.is_string() ? Expirytype.as_string() : std::string();
  std::optional<std::string> choice;
  bool weekly = false;
  if (type == "Weekly") {
    choice = dates[0];
    weekly = true;
  } else if (type == "Next Week" && dates.size() > 1) {
    choice = dates[1];
    weekly = true;
  } else if (type == "Monthly") {
    choice = monthly[0];
  } else if (type == "Next Month" && monthly.size() > 1) {
    choice = monthly[1];
  } else if (monthly.size() > 2) {
    choice = monthly[2];
  }
  if (weekly) {
    for (const auto& row : rows) {
      const core::Value* date = row.get("Expiry Date");
      if (!date || !util::is_text(*date, *choice)) continue;
      const core::Value* lot = row.get("Lot Size");
      ObjNO.Lotvalue = lots(lot ? *lot : core::Value(), "the contract's \"Lot Size\"");
      break;
    }
    ObjNO.Quantity = ObjNO.LotSize * ObjNO.Lotvalue;
  } else {
    ObjNO.Quantity = ObjNO.LotSize * lots(ObjNO.Lot, "\"Lot\"");
  }
  if (!choice)
    throw std::runtime_error("no expiry for rule " + core::py::repr(Expirytype) + " among " +
                             std::to_string(dates.size()) + " future expiries");
  return Expiry{*choice, std::make_shared<const script_models::ContractTable>(rows)};
}

}  // namespace option_engine
