// The distance rules "Per_ATM", "Depth_of_Strike" and "Straddle_Width", one table of rows each
// (read the tables against the rules' own: row for row, in order).
#include "BackendExec/option_engine/strike_rows.h"

namespace option_engine::strikes {

namespace {
using L = Link;
int64_t hundred(double x) { return round_to_hundred(x); }
Num covered_or_atm(RuleCtx& c) { return c.has("Covered") ? Num(int64_t{0}) : c.ATM(); }

// The legs the "Per_ATM" and "Straddle_Width" rules place alike, once their rows have set the
// distances CEStr and PEStr.
void call_legs(RuleCtx& c) {
  set(c.o().MainCEStrike, covered_or_atm(c));
  set(c.o().HedgeCEStrike, hundred(c.CEStr));
}
void bear_call_legs(RuleCtx& c) {
  set(c.o().MainCEStrike, hundred(c.CEStr));
  set(c.o().HedgeCEStrike, c.ATM());
}
void put_legs(RuleCtx& c) {
  set(c.o().MainPEStrike, covered_or_atm(c));
  set(c.o().HedgePEStrike, hundred(c.PEStr));
}
void bull_put_legs(RuleCtx& c) {
  set(c.o().MainPEStrike, hundred(c.PEStr));
  set(c.o().HedgePEStrike, c.ATM());
}
void long_condor_legs(RuleCtx& c) {
  set(c.o().MainCEStrike, hundred(c.CEStr));
  set(c.o().MainPEStrike, hundred(c.PEStr));
  set(c.o().HedgeCEStrike, c.ATM() + c.HDS() * c.Spread());
  set(c.o().HedgePEStrike, c.ATM() - c.HDS() * c.Spread());
}
void short_condor_legs(RuleCtx& c) {
  set(c.o().MainCEStrike, c.ATM() + c.HDS() * c.Spread());
  set(c.o().MainPEStrike, c.ATM() - c.HDS() * c.Spread());
  set(c.o().HedgeCEStrike, hundred(c.CEStr));
  set(c.o().HedgePEStrike, hundred(c.PEStr));
}
void long_butterfly_legs(RuleCtx& c) {
  set(c.o().MainCEStrike, c.ATM() + c.MDS() * c.Spread());
  set(c.o().MainPEStrike, c.ATM() - c.MDS() * c.Spread());
  set(c.o().HedgeCEStrike, hundred(c.CEStr));
  set(c.o().HedgePEStrike, hundred(c.PEStr));
}
void short_butterfly_legs(RuleCtx& c) {
  set(c.o().MainCEStrike, hundred(c.CEStr));
  set(c.o().MainPEStrike, hundred(c.PEStr));
  set(c.o().HedgeCEStrike, c.ATM() + c.MDS() * c.Spread());
  set(c.o().HedgePEStrike, c.ATM() - c.MDS() * c.Spread());
}
void ladder_legs(RuleCtx& c) {
  set(c.o().OneMainStrike, hundred(c.CEStr));
  set(c.o().OneHedgeStrike, hundred(c.PEStr));
  set(c.o().TwoMainStrike, c.ATM() + c.DeepStrike() * c.Spread());
  set(c.o().TwoHedgeStrike, c.ATM() - c.DeepStrike() * c.Spread());
  set(c.o().ThreeMainStrike, c.ATM());
  set(c.o().ThreeHedgeStrike, c.ATM());
}
void collar_legs(RuleCtx& c) {
  set(c.o().OneMainStrike, c.ATM());
  set(c.o().OneHedgeStrike, c.ATM());
  set(c.o().TwoMainStrike, int64_t{0});
  set(c.o().TwoHedgeStrike, int64_t{0});
  set(c.o().ThreeMainStrike, hundred(c.CEStr));
  set(c.o().ThreeHedgeStrike, hundred(c.PEStr));
}

const std::vector<Row>& per_atm_rows() {
  static const std::vector<Row> rows = {
      {"1",
       L::Always,
       {},
       [](RuleCtx& c) {
         c.CEStr = c.ATM().real() + (c.ATM() * c.DepthofStrike()) / Num(int64_t{100});
         set(c.o().MainCEStrike, hundred(c.CEStr));
         c.PEStr = c.ATM().real() - (c.ATM() * c.DepthofStrike()) / Num(int64_t{100});
         set(c.o().MainPEStrike, hundred(c.PEStr));
       }},
      {"2", L::If, {"Call"}, call_legs},
      {"2a", L::Inside, {"Bear"}, bear_call_legs},
      {"3", L::If, {"Put"}, put_legs},
      {"3a", L::Inside, {"Bull"}, bull_put_legs},
      {"4",
       L::If,
       {"Condor"},
       [](RuleCtx& c) {
         c.CEStr = c.ATM().real() + (c.ATM() * c.MDS()) / Num(int64_t{100});
         c.PEStr = c.ATM().real() - (c.ATM() * c.MDS()) / Num(int64_t{100});
       }},
      {"4a", L::Inside, {"Long"}, long_condor_legs},
      {"4b", L::Otherwise, {}, short_condor_legs},
      {"5",
       L::ElseIf,
       {"Butter"},
       [](RuleCtx& c) {
         c.CEStr = c.ATM().real() + (c.ATM() * c.HDS()) / Num(int64_t{100});
         c.PEStr = c.ATM().real() - (c.ATM() * c.HDS()) / Num(int64_t{100});
       }},
      {"5a", L::Inside, {"Long"}, long_butterfly_legs},
      {"5b", L::Otherwise, {}, short_butterfly_legs},
      {"6", L::If, {"Ladder"}, ladder_legs},
      {"7", L::If, {"Collar"}, collar_legs},
  };
  return rows;
}

const std::vector<Row>& straddle_width_rows() {
  static const std::vector<Row> rows = {
      {"1",
       L::Always,
       {},
       [](RuleCtx& c) {
         c.ADDCEPE = c.CEPrice + c.PEPrice;
         c.CEStr = c.in.CPrice + (Num(c.ADDCEPE) * c.DepthofStrike()) / Num(int64_t{100});
         c.PEStr = c.in.CPrice - (Num(c.ADDCEPE) * c.DepthofStrike()) / Num(int64_t{100});
         set(c.o().MainCEStrike, hundred(c.CEStr));
         set(c.o().MainPEStrike, hundred(c.PEStr));
       }},
      {"2", L::If, {"Call"}, call_legs},
      {"2a", L::Inside, {"Bear"}, bear_call_legs},
      {"3", L::If, {"Put"}, put_legs},
      {"3a", L::Inside, {"Bull"}, bull_put_legs},
      {"4",
       L::If,
       {"Condor"},
       [](RuleCtx& c) {
         c.CEStr = c.in.CPrice + (Num(c.ADDCEPE) * c.MDS()) / Num(int64_t{100});
         c.PEStr = c.in.CPrice - (Num(c.ADDCEPE) * c.MDS()) / Num(int64_t{100});
       }},
      {"4a", L::Inside, {"Long"}, long_condor_legs},
      {"4b", L::Otherwise, {}, short_condor_legs},
      {"5",
       L::ElseIf,
       {"Butter"},
       [](RuleCtx& c) {
         c.CEStr = c.in.CPrice + (Num(c.ADDCEPE) * c.HDS()) / Num(int64_t{100});
         c.PEStr = c.in.CPrice - (Num(c.ADDCEPE) * c.HDS()) / Num(int64_t{100});
       }},
      {"5a", L::Inside, {"Long"}, long_butterfly_legs},
      {"5b", L::Otherwise, {}, short_butterfly_legs},
      {"6", L::If, {"Ladder"}, ladder_legs},
      {"7", L::ElseIf, {"Collar"}, collar_legs},
  };
  return rows;
}

const std::vector<Row>& depth_rows() {
  static const std::vector<Row> rows = {
      {"1",
       L::Always,
       {},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, c.ATM() + c.DepthofStrike() * c.Spread());
         set(c.o().MainPEStrike, c.ATM() - c.DepthofStrike() * c.Spread());
       }},
      {"2", L::If, {"Butter", "Condor"}, nullptr},
      {"2a",
       L::Inside,
       {"Long"},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, c.ATM() + c.MDS() * c.Spread());
         set(c.o().MainPEStrike, c.ATM() - c.MDS() * c.Spread());
         set(c.o().HedgeCEStrike, c.ATM() + c.HDS() * c.Spread());
         set(c.o().HedgePEStrike, c.ATM() - c.HDS() * c.Spread());
       }},
      {"2b",
       L::Otherwise,
       {},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, c.ATM() + c.HDS() * c.Spread());
         set(c.o().MainPEStrike, c.ATM() - c.HDS() * c.Spread());
         set(c.o().HedgeCEStrike, c.ATM() + c.MDS() * c.Spread());
         set(c.o().HedgePEStrike, c.ATM() - c.MDS() * c.Spread());
       }},
      {"3",
       L::If,
       {"Call"},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, covered_or_atm(c));
         set(c.o().HedgeCEStrike, c.ATM() + c.DepthofStrike() * c.Spread());
       }},
      {"3a",
       L::Inside,
       {"Bear"},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, c.ATM() + c.DepthofStrike() * c.Spread());
         set(c.o().HedgeCEStrike, c.ATM());
       }},
      {"4",
       L::If,
       {"Put"},
       [](RuleCtx& c) {
         set(c.o().MainPEStrike, covered_or_atm(c));
         set(c.o().HedgePEStrike, c.ATM() - c.DepthofStrike() * c.Spread());
       }},
      {"4a",
       L::Inside,
       {"Bull"},
       [](RuleCtx& c) {
         set(c.o().MainPEStrike, c.ATM() - c.DepthofStrike() * c.Spread());
         set(c.o().HedgePEStrike, c.ATM());
       }},
      {"5",
       L::If,
       {"Ladder"},
       [](RuleCtx& c) {
         set(c.o().OneMainStrike, c.ATM() + c.DepthofStrike() * c.Spread());
         set(c.o().OneHedgeStrike, c.ATM() - c.DepthofStrike() * c.Spread());
         set(c.o().TwoMainStrike, c.ATM() + c.DeepStrike() * c.Spread());
         set(c.o().TwoHedgeStrike, c.ATM() - c.DeepStrike() * c.Spread());
         set(c.o().ThreeMainStrike, c.ATM());
         set(c.o().ThreeHedgeStrike, c.ATM());
       }},
      {"6",
       L::ElseIf,
       {"Collar"},
       [](RuleCtx& c) {
         set(c.o().OneMainStrike, c.ATM());
         set(c.o().OneHedgeStrike, c.ATM());
         set(c.o().TwoMainStrike, int64_t{0});
         set(c.o().TwoHedgeStrike, int64_t{0});
         set(c.o().ThreeMainStrike, c.ATM() + c.DepthofStrike() * c.Spread());
         set(c.o().ThreeHedgeStrike, c.ATM() - c.DepthofStrike() * c.Spread());
       }},
  };
  return rows;
}
}  // namespace

void per_atm(RuleInput& in) {
  RuleCtx c{in};
  run_rows(per_atm_rows(), c);
}

void depth_of_strike(RuleInput& in) {
  RuleCtx c{in};
  run_rows(depth_rows(), c);
}

void straddle_width(RuleInput& in) {
  RuleCtx c{in};
  // Both premiums are read before either is tested; a missing contract fails here.
  c.CEPrice = getpremium(in.ATMStrike, "CE", in.rows, in.prices, in.Expirydate);
  c.PEPrice = getpremium(in.ATMStrike, "PE", in.rows, in.prices, in.Expirydate);
  if (c.CEPrice == 0 || c.PEPrice == 0) return;
  run_rows(straddle_width_rows(), c);
}

}  // namespace option_engine::strikes
