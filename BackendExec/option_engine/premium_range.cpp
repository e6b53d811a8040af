// The premium-range rule "Premium_Range" (one table of rows) and its two range searches.
#include "BackendExec/option_engine/strike_rows.h"

namespace option_engine::strikes {

// Walks outward from ATMStrike in steps of 100, up to 900 away, until a price lies strictly
// between the two bounds; a price equal to either bound does not count. A starting premium already
// inside returns ATMStrike with no lookup. Ten tries without a fit, or bounds that leave no room
// between them, give 0, so callers must expect 0 as well as a strike.
int64_t rangestrike(Side side, int64_t ATMStrike, double premium, const ContractIndex& rows, const std::string* expiry,
                    PriceBook& prices, double HigherRange, double LowerRange) {
  const std::string type = side == Side::Call ? "CE" : "PE";
  double P = premium;
  auto inside = [&] { return P < HigherRange && P > LowerRange; };
  for (int64_t x = 0; x < 10; ++x) {
    if (inside()) return ATMStrike;
    // Measured from ATMStrike each time; the side follows the latest premium. A premium equal to
    // HigherRange goes the way of one below the range.
    const bool dearer = P > HigherRange;
    // A dearer call moves up and a dearer put moves down, since premiums fall that way. For a call
    // at 24000 with range 80 to 120: a price of 130 at 24100 leads to 24200 next, but a price of
    // 75 there leads to 23800, because the offset 200 is taken from ATMStrike and not from the
    // last strike.
    const int64_t S = (dearer == (side == Side::Call)) ? ATMStrike + 100 * x : ATMStrike - 100 * x;
    const auto row = rows.find(type, expiry, S);
    if (!row) continue;  // no such contract: passed over like a candidate without a price
    // A skipped strike still uses up one of the ten tries, and the direction stays as it was
    // because P is unchanged.
    const double price = prices.get(rows.cell(*row, "Token")).Price;
    if (price == 0) continue;  // no document, or no usable Price: P keeps its value
    P = price;
    if (inside()) return S;
  }
  return 0;
}

// No expiry is handed to the search here, so the rows the caller passes decide which contracts can
// match.
int64_t callrangestrike(int64_t ATMStrike, double CEPrice, const ContractRows& nfodata, PriceBook& prices,
                        double HigherRange, double LowerRange) {
  return rangestrike(Side::Call, ATMStrike, CEPrice, *index_of(nfodata), nullptr, prices, HigherRange, LowerRange);
}

int64_t putrangestrike(int64_t ATMStrike, double PEPrice, const ContractRows& nfodata, PriceBook& prices,
                       double HigherRange, double LowerRange) {
  return rangestrike(Side::Put, ATMStrike, PEPrice, *index_of(nfodata), nullptr, prices, HigherRange, LowerRange);
}

namespace {
using L = Link;
// The 0 is spelled as int64_t so that both branches give a whole-number Num.
Num covered_or_atm(RuleCtx& c) { return c.has("Covered") ? Num(int64_t{0}) : c.ATM(); }

// A search with the record's bounds, read (and checked as numbers) when its row runs. Searches
// keep to the script's expiry, as the rows of that expiry alone would.
Num search(RuleCtx& c, Side side, const core::Value& H, const char* h_name, const core::Value& L, const char* l_name) {
  // The parameter L hides the file's alias L for Link inside this function.
  const double high = number(H, h_name).real(), low = number(L, l_name).real();
  // The starting premium must belong to the same side as the search, because it alone picks the
  // direction until a price is found.
  return Num(rangestrike(side, c.in.ATMStrike, side == Side::Call ? c.CEPrice : c.PEPrice, c.in.rows, &c.in.Expirydate,
                         c.in.prices, high, low));
}
// Both sides share one pair of bounds; a search that finds nothing passes its 0 on to the strike
// being set.
Num cs(RuleCtx& c) { return search(c, Side::Call, c.o().HigherRange, "HigherRange", c.o().LowerRange, "LowerRange"); }
Num ps(RuleCtx& c) { return search(c, Side::Put, c.o().HigherRange, "HigherRange", c.o().LowerRange, "LowerRange"); }

// Row order matters: row 1 sets the main strikes that later rows overwrite, and the Inside rows
// reuse strikes their parent row has just stored. The table is built once and shared by later
// calls, so its lambdas keep their state in the RuleCtx only.
const std::vector<Row>& premium_range_rows() {
  static const std::vector<Row> rows = {
      {"1",
       L::Always,
       {},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, cs(c));
         set(c.o().MainPEStrike, ps(c));
       }},
      {"2",
       L::If,
       {"Call"},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, covered_or_atm(c));
         set(c.o().HedgeCEStrike, cs(c));
       }},
      {"2a",
       L::Inside,
       {"Bear"},
       [](RuleCtx& c) {
         // Copy first, since the next line overwrites the hedge. With ATM 24000 and a searched
         // hedge of 24200, the main leg becomes 24200 and the hedge 24000.
         c.o().MainCEStrike = c.o().HedgeCEStrike;
         set(c.o().HedgeCEStrike, c.ATM());
       }},
      {"3",
       L::If,
       {"Put"},
       [](RuleCtx& c) {
         set(c.o().MainPEStrike, covered_or_atm(c));
         set(c.o().HedgePEStrike, ps(c));
       }},
      {"3a",
       L::Inside,
       {"Bull"},
       [](RuleCtx& c) {
         c.o().MainPEStrike = c.o().HedgePEStrike;
         set(c.o().HedgePEStrike, c.ATM());
       }},
      {"4",
       L::If,
       {"Condor"},
       [](RuleCtx& c) {
         set(c.o().MainCEStrike, cs(c));
         set(c.o().HedgeCEStrike, c.ATM() + c.HDS() * c.Spread());
       }},
      {"4a",
       L::Inside,
       {"Short"},
       [](RuleCtx& c) {
         // The searched strike changes from main to hedge without a second search, and the
         // fixed-distance strike takes its place as main.
         c.o().HedgeCEStrike = c.o().MainCEStrike;
         set(c.o().MainCEStrike, c.ATM() + c.HDS() * c.Spread());
       }},
      {"4b",
       L::Inside,
       {},
       [](RuleCtx& c) {
         set(c.o().MainPEStrike, ps(c));
         set(c.o().HedgePEStrike, c.ATM() - c.HDS() * c.Spread());
       }},
      {"4c",
       L::Inside,
       {"Short"},
       [](RuleCtx& c) {
         // Relies on row 4b having stored the put search in MainPEStrike.
         c.o().HedgePEStrike = c.o().MainPEStrike;
         set(c.o().MainPEStrike, c.ATM() - c.HDS() * c.Spread());
       }},
      {"5",
       L::ElseIf,
       {"Butter"},
       [](RuleCtx& c) {
         set(c.o().HedgeCEStrike, cs(c));
         set(c.o().MainCEStrike, c.ATM() + c.MDS() * c.Spread());
       }},
      {"5a",
       L::Inside,
       {"Short"},
       [](RuleCtx& c) {
         // The reverse of the Condor rows: the search result starts as the hedge and becomes the
         // main strike here.
         c.o().MainCEStrike = c.o().HedgeCEStrike;
         set(c.o().HedgeCEStrike, c.ATM() + c.MDS() * c.Spread());
       }},
      {"5b",
       L::Inside,
       {},
       [](RuleCtx& c) {
         set(c.o().HedgePEStrike, ps(c));
         set(c.o().MainPEStrike, c.ATM() - c.MDS() * c.Spread());
       }},
      {"5c",
       L::Inside,
       {"Short"},
       [](RuleCtx& c) {
         c.o().MainPEStrike = c.o().HedgePEStrike;
         set(c.o().HedgePEStrike, c.ATM() - c.MDS() * c.Spread());
       }},
      {"6",
       L::ElseIf,
       {"Ladder"},
       [](RuleCtx& c) {
         set(c.o().OneMainStrike, cs(c));
         set(c.o().TwoMainStrike, c.ATM() + c.DeepStrike() * c.Spread());
         set(c.o().ThreeMainStrike, c.ATM());
         set(c.o().OneHedgeStrike, ps(c));
         set(c.o().TwoHedgeStrike, c.ATM() - c.DeepStrike() * c.Spread());
         set(c.o().ThreeHedgeStrike, c.ATM());
       }},
      {"7",
       L::ElseIf,
       {"Collar"},
       [](RuleCtx& c) {
         set(c.o().OneMainStrike, c.ATM());
         set(c.o().TwoMainStrike, int64_t{0});
         set(c.o().ThreeMainStrike, cs(c));
         set(c.o().OneHedgeStrike, c.ATM());
         set(c.o().TwoHedgeStrike, int64_t{0});
         set(c.o().ThreeHedgeStrike, ps(c));
       }},
      {"8",
       L::ElseIf,
       {"ShortFourLegStretegy", "LongFourLegStretegy"},
       [](RuleCtx& c) {
         // Four separate searches, each with its own bounds but both of a side starting from the
         // same ATM premium, so equal bounds on one side would pick the same strike twice.
         OptionClass& o = c.o();
         set(o.MainCEStrike, search(c, Side::Call, o.CEDepthHigher, "CEDepthHigher", o.CEDepthLower, "CEDepthLower"));
         set(o.MainPEStrike, search(c, Side::Put, o.PEDepthHigher, "PEDepthHigher", o.PEDepthLower, "PEDepthLower"));
         set(o.HedgeCEStrike, search(c, Side::Call, o.CEDeepHigher, "CEDeepHigher", o.CEDeepLower, "CEDeepLower"));
         set(o.HedgePEStrike, search(c, Side::Put, o.PEDeepHigher, "PEDeepHigher", o.PEDeepLower, "PEDeepLower"));
       }},
  };
  return rows;
}
}  // namespace

// Reads the call and put premiums at ATMStrike for the script's expiry, then runs the rows, whose
// searches start from them.
void premium_range(RuleInput& in) {
  RuleCtx c{in};
  c.CEPrice = getpremium(in.ATMStrike, "CE", in.rows, in.prices, in.Expirydate);
  c.PEPrice = getpremium(in.ATMStrike, "PE", in.rows, in.prices, in.Expirydate);
  // Both premiums are required even for a one-sided family, as row 1 searches both sides.
  // Returning here runs no row, so the record's strikes keep their earlier values.
  if (c.CEPrice == 0 || c.PEPrice == 0) return;
  run_rows(premium_range_rows(), c);
}

}  // namespace option_engine::strikes
