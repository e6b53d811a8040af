// The strike choice frame: numbers, the ATM strike and strike step, the contract index, the
// contract lookup of the leg slots and the premium lookup.
#include "BackendExec/option_engine/strikes.h"

#include <cmath>
#include <stdexcept>

#include "BackendExec/option_engine/util.h"
#include "core/py/py.h"

namespace option_engine::strikes {

// ---- Numbers ----------------------------------------------------------------------------------

double Num::real() const { return integral() ? static_cast<double>(std::get<int64_t>(v)) : std::get<double>(v); }
core::Value Num::value() const {
  return integral() ? core::Value(std::get<int64_t>(v)) : core::Value(std::get<double>(v));
}
Num operator+(const Num& a, const Num& b) {
  if (a.integral() && b.integral()) return Num(std::get<int64_t>(a.v) + std::get<int64_t>(b.v));
  return Num(a.real() + b.real());
}
Num operator-(const Num& a, const Num& b) {
  if (a.integral() && b.integral()) return Num(std::get<int64_t>(a.v) - std::get<int64_t>(b.v));
  return Num(a.real() - b.real());
}
Num operator*(const Num& a, const Num& b) {
  if (a.integral() && b.integral()) return Num(std::get<int64_t>(a.v) * std::get<int64_t>(b.v));
  return Num(a.real() * b.real());
}
double operator/(const Num& a, const Num& b) {
  if (b.real() == 0) throw std::domain_error("division by zero");
  return a.real() / b.real();
}

Num number(const core::Value& v, const char* name) {
  if (v.is_bool()) return Num(int64_t{v.as_bool() ? 1 : 0});
  if (v.is_integer()) return Num(v.integer());
  if (v.is_double()) return Num(v.as_double());
  throw std::invalid_argument(std::string(name) + " " + core::py::repr(v) + " is not a number");
}

int64_t round_to_hundred(double x) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round " + core::py::repr_float(x) + " to the hundred");
  // nearbyint in the default rounding mode: an exact half goes to the even integer.
  return static_cast<int64_t>(std::nearbyint(x / 100.0)) * 100;
}

int64_t strike_step(const core::Value& MainSymbol) {
  if (util::is_text(MainSymbol, "NIFTY") || util::is_text(MainSymbol, "FINNIFTY")) return 50;
  if (util::is_text(MainSymbol, "MIDCPNIFTY")) return 25;
  return 100;  // SENSEX, BANKEX and every other underlying
}

// ---- Contract rows ----------------------------------------------------------------------------

namespace {
std::optional<int64_t> whole_of(double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(d);
}
}  // namespace

std::optional<int64_t> strike_of_cell(const core::Value& cell) {
  if (cell.is_string()) {
    try {
      return whole_of(core::py::to_float(cell.as_string()));
    } catch (const core::py::Error&) {
      return std::nullopt;
    }
  }
  return strike_to_match(cell);
}

std::optional<int64_t> strike_to_match(const core::Value& strike) {
  if (strike.is_integer()) return strike.integer();
  if (strike.is_double()) return whole_of(strike.as_double());
  if (strike.is_bool()) return strike.as_bool() ? 1 : 0;
  return std::nullopt;
}

ContractIndex::ContractIndex(const script_models::ContractTable& rows) : rows_(rows) {
  const auto type_col = rows.column("Option Type");
  const auto exp_col = rows.column("Expiry Date");
  const auto strike_col = rows.column("Strike Price");
  if (!type_col || !strike_col) return;
  for (size_t i = 0; i < rows.size(); ++i) {
    const core::Value& type = rows.at(i, *type_col);
    if (!type.is_string()) continue;
    const auto strike = strike_of_cell(rows.at(i, *strike_col));
    if (!strike) continue;  // a futures row of another form, or a broken cell: matches nothing
    by_type_.try_emplace({type.as_string(), *strike}, i);
    if (!exp_col) continue;
    const core::Value& exp = rows.at(i, *exp_col);
    if (exp.is_string()) by_expiry_.try_emplace({type.as_string(), exp.as_string(), *strike}, i);
  }
}

std::optional<size_t> ContractIndex::find(const std::string& type, const std::string* expiry, int64_t strike) const {
  if (expiry) {
    auto it = by_expiry_.find({type, *expiry, strike});
    if (it == by_expiry_.end()) return std::nullopt;
    return it->second;
  }
  auto it = by_type_.find({type, strike});
  if (it == by_type_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<const ContractIndex> index_of(const ContractRows& nfodata) {
  static const script_models::ContractTable kEmpty;
  static const auto kEmptyIndex = std::make_shared<const ContractIndex>(kEmpty);
  if (!nfodata) return kEmptyIndex;
  // One table per thread: the record's worker asks the same table for strikes and premiums.
  thread_local std::weak_ptr<const script_models::ContractTable> table;
  thread_local std::shared_ptr<const ContractIndex> index;
  if (auto held = table.lock(); held && held.get() == nfodata.get() && index) return index;
  // The index refers to the table: its deleter keeps the table alive as long as the index.
  index = std::shared_ptr<const ContractIndex>(new ContractIndex(*nfodata),
                                               [keep = nfodata](const ContractIndex* p) { delete p; });
  table = nfodata;
  return index;
}

// ---- Premium ----------------------------------------------------------------------------------

namespace {
// int(AStrike): a fraction is dropped toward zero.
int64_t truncated_strike(const core::Value& AStrike) {
  try {
    if (AStrike.is_bool()) return AStrike.as_bool() ? 1 : 0;
    if (AStrike.is_integer()) return AStrike.integer();
    if (AStrike.is_double()) return core::py::to_int(AStrike.as_double());
    if (AStrike.is_string()) return core::py::to_int(AStrike.as_string());
  } catch (const core::py::Error&) {
  }
  throw std::invalid_argument("strike " + core::py::repr(AStrike) + " is not a number");
}
}  // namespace

double getpremium(int64_t AStrike, const std::string& OType, const ContractIndex& rows, PriceBook& prices,
                  const std::string& Expirydate) {
  const auto row = rows.find(OType, &Expirydate, AStrike);
  if (!row)
    throw std::out_of_range("no contract " + OType + " " + std::to_string(AStrike) + " of expiry " + Expirydate +
                            " among the contract rows");
  return prices.get(rows.cell(*row, "Token")).Price;
}

double getpremium(const core::Value& AStrike, const std::string& OType, const ContractRows& nfodata, PriceBook& prices,
                  const std::string& Expirydate) {
  return getpremium(truncated_strike(AStrike), OType, *index_of(nfodata), prices, Expirydate);
}

// ---- Strike selection -------------------------------------------------------------------------

namespace {
struct Slot {
  core::Value OptionClass::*strike;
  core::Value OptionClass::*token;
  core::Value OptionClass::*symbol;
  const char* type;
};
// The lookup order.
constexpr Slot kSlots[] = {
    {&OptionClass::OneMainStrike, &OptionClass::OneMainToken, &OptionClass::OneMainSymbol, "CE"},
    {&OptionClass::OneHedgeStrike, &OptionClass::OneHedgeToken, &OptionClass::OneHedgeSymbol, "PE"},
    {&OptionClass::TwoMainStrike, &OptionClass::TwoMainToken, &OptionClass::TwoMainSymbol, "CE"},
    {&OptionClass::TwoHedgeStrike, &OptionClass::TwoHedgeToken, &OptionClass::TwoHedgeSymbol, "PE"},
    {&OptionClass::ThreeMainStrike, &OptionClass::ThreeMainToken, &OptionClass::ThreeMainSymbol, "CE"},
    {&OptionClass::ThreeHedgeStrike, &OptionClass::ThreeHedgeToken, &OptionClass::ThreeHedgeSymbol, "PE"},
    {&OptionClass::MainCEStrike, &OptionClass::MainCEToken, &OptionClass::MainCESymbol, "CE"},
    {&OptionClass::MainPEStrike, &OptionClass::MainPEToken, &OptionClass::MainPESymbol, "PE"},
    {&OptionClass::HedgeCEStrike, &OptionClass::HedgeCEToken, &OptionClass::HedgeCESymbol, "CE"},
    {&OptionClass::HedgePEStrike, &OptionClass::HedgePEToken, &OptionClass::HedgePESymbol, "PE"},
};

void lookup_contracts(OptionClass& o, const ContractIndex& rows, const std::string& Expirydate) {
  for (const Slot& s : kSlots) {
    const core::Value& strike = o.*s.strike;
    // A slot without a contract of this choice names none: no token or symbol of an earlier pass.
    auto clear = [&] {
      o.*s.token = core::Value(int32_t{0});
      o.*s.symbol = core::Value("");
    };
    if (util::is_zero(strike)) {
      clear();
      continue;
    }
    const auto want = strike_to_match(strike);
    const auto row = want ? rows.find(s.type, &Expirydate, *want) : std::nullopt;  // a fraction matches no row
    if (!row) {
      clear();
      continue;
    }
    o.*s.token = rows.cell(*row, "Token");
    o.*s.symbol = rows.cell(*row, "Trading Symbol");
  }
}
}  // namespace

void strikeselection(const ContractRows& nfodata, PriceBook& prices, const std::string& Expirydate, OptionClass& ObjNO,
                     double CPrice) {
  OptionClass& o = ObjNO;
  const int64_t ATMStrike = round_to_hundred(CPrice);
  o.MainCEStrike = core::Value(ATMStrike);
  o.MainPEStrike = core::Value(ATMStrike);
  o.Spread = strike_step(o.MainSymbol);
  core::Value MDS(o.DepthofStrike), HDS = o.DeepStrike;
  if (util::contains(o.STG, "Butter")) std::swap(MDS, HDS);

  const auto index = index_of(nfodata);
  RuleInput in{o, ATMStrike, MDS, HDS, CPrice, *index, prices, Expirydate};
  if (util::is_text(o.StrikeType, "Per_ATM")) per_atm(in);
  else if (util::is_text(o.StrikeType, "Depth_of_Strike")) depth_of_strike(in);
  else if (util::is_text(o.StrikeType, "Straddle_Width")) straddle_width(in);
  else if (util::is_text(o.StrikeType, "Premium_Range")) premium_range(in);

  lookup_contracts(o, *index, Expirydate);
  if (util::contains(o.STG, "Covered")) {
    o.MainCESymbol = o.Sym;
    o.MainCEToken = o.Token;
    o.MainPESymbol = o.Sym;
    o.MainPEToken = o.Token;
  }
  if (util::contains(o.STG, "Collar")) {
    o.TwoMainToken = o.Token;
    o.TwoMainSymbol = o.Sym;
    o.TwoHedgeToken = o.Token;
    o.TwoHedgeSymbol = o.Sym;
  }
}

}  // namespace option_engine::strikes
