// Strike choice of flat option scripts on an NFO master of 20,000 rows (10 expiries, 1,000
// strikes each side): 1,000 calls of each strike rule, and the "Premium_Range" worst case, a
// four-leg script whose six searches each walk all ten candidates. Prints the time per call and
// the LivePrice reads per call (one price book per call, as a script seen alone; and one book for
// the 1,000 calls, as one pass). Starts its own docstore on loopback.
#include <chrono>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/strikes.h"

using Clock = std::chrono::steady_clock;
using namespace option_engine;

namespace {
constexpr const char* kExpiry = "2026-12-31";
std::string expiry(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "2027-%02d-%02d", 1 + i / 4, 1 + (i % 4) * 7);
  return i == 0 ? kExpiry : b;
}
int64_t token(int e, int strike, bool call) { return (e + 1) * 10000000LL + strike * 2 + (call ? 0 : 1); }
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"option strike choice"};
  int calls = 1000;
  app.add_option("--calls", calls);
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore({{}, {"--sync=never"}});
  core::mongo::Client client(docstore.uri());
  auto db = client.database("bench");
  db.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});

  // 20,000 rows: 10 expiries x 1,000 strikes (every 50 points from 0) x call and put.
  std::vector<core::Document> rows, prices;
  for (int e = 0; e < 10; ++e)
    for (int k = 0; k < 1000; ++k)
      for (bool call : {true, false}) {
        const int strike = k * 50;
        rows.push_back(core::Document{{"Symbol", "NIFTY"},
                                      {"Option Type", call ? "CE" : "PE"},
                                      {"Strike Price", std::to_string(strike) + ".0"},
                                      {"Expiry Date", expiry(e)},
                                      {"Token", std::to_string(token(e, strike, call))},
                                      {"Trading Symbol", "NIFTY" + std::to_string(strike) + (call ? "CE" : "PE")}});
        // Premiums of the script's expiry: 150 everywhere, so every range search walks all ten.
        if (e == 0) prices.push_back(core::Document{{"_id", token(e, strike, call)}, {"Price", 150.0}});
      }
  db.collection("LivePrice").insert_many(prices);
  const auto master = std::make_shared<const script_models::ContractTable>(rows);

  {
    const auto t = Clock::now();
    for (int i = 0; i < 20; ++i) strikes::ContractIndex index(*master);
    std::printf("index of %zu rows: %.2f ms\n", master->size(), ms_since(t) / 20);
  }

  struct Rule {
    const char* type;
    const char* stg;
  };
  const Rule rules[] = {{"Per_ATM", "IronCondor"},
                        {"Depth_of_Strike", "IronCondor"},
                        {"Straddle_Width", "IronCondor"},
                        {"Premium_Range", "IronCondor"},
                        {"Premium_Range", "ShortFourLegStretegy"}};
  int n = 0;
  for (const Rule& rule : rules) {
    char id[25];
    std::snprintf(id, sizeof id, "65a0c0ffee%014d", n++);
    auto d = option_test::option_doc(id);
    d = option_test::with(d, "STG", rule.stg);
    d = option_test::with(d, "StrikeType", rule.type);
    d = option_test::with(option_test::with(d, "HigherRange", int32_t{100}), "LowerRange", int32_t{80});
    for (const char* f : {"CEDepthHigher", "PEDepthHigher", "CEDeepHigher", "PEDeepHigher"})
      d = option_test::with(d, f, int32_t{100});
    for (const char* f : {"CEDepthLower", "PEDepthLower", "CEDeepLower", "PEDeepLower"})
      d = option_test::with(d, f, int32_t{80});
    db.collection("OptionScriptDetail").insert_one(d);
    d.set("_id", core::Value(std::string(id)));
    OptionClass rec(d, db);

    // One price book per call: every LivePrice read of the call is a round trip.
    int64_t reads = 0;
    auto t = Clock::now();
    for (int i = 0; i < calls; ++i) {
      PriceBook book(db.collection("LivePrice"));
      strikeselection(master, book, kExpiry, rec, 24010.0 + (i % 3) * 40);
      reads += book.round_trips();
    }
    const double alone = ms_since(t) * 1000 / calls;
    // One book for all calls, as within one worker pass.
    PriceBook pass(db.collection("LivePrice"));
    t = Clock::now();
    for (int i = 0; i < calls; ++i) strikeselection(master, pass, kExpiry, rec, 24010.0 + (i % 3) * 40);
    const double shared = ms_since(t) * 1000 / calls;
    std::printf("%-16s %-21s %8.1f us/call alone, %5.1f LivePrice reads/call; %7.1f us/call in one pass\n", rule.type,
                rule.stg, alone, static_cast<double>(reads) / calls, shared);
  }
  return 0;
}
