// One shifting roll and one live four-leg entry against the broker API stand-in: time per call.
// The roll is a call leg's exit that closes it (a buy at the stand-in) and opens the new call at
// the at-the-money strike: its expiry choice over a master of --rows contract rows, the contract
// row of the new strike and the opening order. The entry is four aggregates, four orders and four
// inserts. Starts its own stand-in, docstore and redis-server on loopback; the adapter's console
// lines go to /dev/null, the figures to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/fourleg.h"
#include "BackendExec/option_engine/shifting.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/testing/broker_world.h"
#include "BackendExec/script_models/testing/store_fixture.h"

using Clock = std::chrono::steady_clock;
using core::Document;
using core::Value;
using option_engine::OptionClass;

namespace {

// Stream on the real standard output, opened in main from a duplicate of descriptor 1 before that
// descriptor is pointed at /dev/null. It is null until then, so report must not be called earlier.
FILE* figures = nullptr;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the samples by value, so the sort leaves the caller's vector in call order. Needs at least
// one sample. With 40 samples the median is ms[20], the upper of the two middle ones, and p90 is
// ms[36].
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::fprintf(figures, "%s: %zu calls, median %.2f ms, p90 %.2f ms, max %.2f ms\n", what, ms.size(), ms[ms.size() / 2],
               ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], ms.back());
}

std::shared_ptr<OptionClass> live_script(const core::mongo::Database& db, const std::string& stg,
                                         const std::string& targettype, const char* id) {
  Document d = option_test::with(option_test::option_doc(id), "STG", stg);
  d = option_test::with(d, "Targettype", targettype);
  d = option_test::with(d, "TradeExecution", "Live Trade");
  d = option_test::with(d, "DepthofStrike", int32_t{1000});  // the limit never stops the rolls
  d = option_test::with(d, "Target value", int32_t{50});
  db.collection("OptionScriptDetail").insert_one(d);
  // Set after the insert: the stored row keeps the _id from option_doc, and only the document
  // handed to OptionClass carries the id as a string.
  d.set("_id", Value(std::string(id)));
  auto rec = std::make_shared<OptionClass>(d, db);
  // One lot, by the "Lot Size" of the master rows that main builds.
  rec->Quantity = 75;
  return rec;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"shifting roll and live four-leg entry"};
  int rows = 20000, rolls = 40, entries = 40;
  app.add_option("--rows", rows, "contract rows of the underlying (calls and puts over 10 expiries)");
  app.add_option("--rolls", rolls);
  app.add_option("--entries", entries);
  CLI11_PARSE(app, argc, argv);

  // The duplicate has to be taken before the dup2 below, or the figures would go to /dev/null too.
  // The arguments are parsed earlier still, so the help text stays visible.
  figures = fdopen(dup(STDOUT_FILENO), "w");
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);

  auto& world = script_test::BrokerWorld::get();
  core::mongo::Client client(world.store().uri());
  auto db = client.database(script_test::BrokerWorld::kDb);
  db.drop();
  core::redis::Pool r("127.0.0.1", script_test::redis_server().port());
  r.flushdb();
  core::clock::ScopedTestClock clock(option_test::india(2026, 12, 28, 10, 0), true);
  db.collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  r.set("BS_asha", "{'SessId': 'tok-asha', 'BName': 'BAJAJ', 'User_Id': 'U-asha', 'Secret_key': 'sk-asha'}");

  // The master: 10 weekly expiries from 2026-12-31, calls and puts every 10 points around 24000.
  const int per_type = std::max(1, rows / 20);
  // With the default 20000 rows, per_type is 1000 and the strikes of each expiry run from 19000 to
  // 28990.
  std::vector<Document> master, prices;
  for (int e = 0; e < 10; ++e) {
    char expiry[11];
    // Expiries 1 to 9 fall on days 7, 14, 21 and 28, which every month has: e = 1 gives
    // 2027-01-14, e = 4 gives 2027-02-07. The text for e = 0 is replaced on the next line.
    std::snprintf(expiry, sizeof expiry, "2027-%02d-%02d", 1 + e / 4, 7 + 7 * (e % 4));
    const std::string date = e == 0 ? "2026-12-31" : expiry;
    for (int s = 0; s < per_type; ++s) {
      const int strike = 24000 - per_type * 5 + s * 10;
      for (const char* t : {"CE", "PE"}) {
        // Side, expiry and strike each have their own digits, so tokens stay unique while strikes
        // lie between 0 and 99999. The 24000 call of the first expiry is 10024000, the token
        // written out by hand for the shifting script below.
        const std::string tok = std::to_string((t[0] == 'C' ? 1 : 2) * 10000000 + e * 100000 + strike);
        master.push_back(Document{{"Symbol", "NIFTY"},
                                  {"Option Type", t},
                                  {"Strike Price", std::to_string(strike)},
                                  {"Expiry Date", date},
                                  {"Lot Size", "75"},
                                  {"Token", tok},
                                  {"Trading Symbol", "NIFTY" + std::to_string(strike) + t}});
        // Only contracts of the first expiry at whole hundreds get a price and a broker
        // instrument, so an order has to land on one of these. The other rows just make the master
        // larger to search.
        if (e == 0 && strike % 100 == 0) {
          prices.push_back(Document{{"_id", int64_t{std::stoll(tok)}}, {"Price", 100.0}});
          world.broker().add_instrument(1, tok, "NIFTY" + std::to_string(strike) + t);
        }
      }
    }
  }
  db.collection("Raroduviru_NFO").insert_many(master);
  prices.push_back(Document{{"_id", int64_t{26000}}, {"Price", 24000.0}});
  db.collection("LivePrice").insert_many(prices);

  // ---- Shifting rolls: the call leg exits at its target on a falling underlying, every call.
  {
    auto rec = live_script(db, "ShortShifting", "Leg vice", "65a0c0ffee00000000000101");
    rec->MainCEStrike = int64_t{24000}, rec->MainCEToken = "10024000", rec->MainCESymbol = "NIFTY24000CE";
    rec->MainPEStrike = int64_t{24000}, rec->MainPEToken = "20024000", rec->MainPESymbol = "NIFTY24000PE";
    rec->MainCEPrice = 100.0;
    rec->MainPEPrice = 100.0;
    // Opens the legs, so that the first turn of the loop finds an open call row to exit.
    option_engine::shifting::first_entry(db, r, *rec, 24000.0);
    std::vector<double> ms, expiry_ms;
    double price = 24000;
    for (int i = 0; i < rolls; ++i) {
      // 40 rolls take the underlying from 24000 to 21600, inside the default strikes. More --rolls
      // or fewer --rows must still keep the level within the master.
      price -= 60;
      db.collection("LivePrice")
          .update_one(Document{{"_id", int64_t{26000}}}, Document{{"$set", Document{{"Price", price}}}});
      // Looked up anew each time, because a roll closes the old call row and opens another. This
      // happens before the timer starts.
      Document call;
      for (const auto& row : option_engine::util::open_rows(*rec))
        if (row.at("Option Type") == Value("CE")) call = row;
      const int64_t before = rec->TradeOpenCE;
      auto t = Clock::now();
      option_engine::shifting::leg_exit(call, db, r, *rec, price);
      ms.push_back(ms_since(t));
      // An exit that opened no new call would be timed as a cheap roll, so the run ends with an
      // error instead.
      if (rec->TradeOpenCE != before + 1) {
        std::fprintf(figures, "roll %d did not happen\n", i);
        return 1;
      }
      t = Clock::now();
      // A separate repeat of the call with its result unused; its time is not cut out of the
      // roll's own sample.
      option_engine::ExpiryCal(db, *rec, rec->Expirytype);
      expiry_ms.push_back(ms_since(t));
    }
    std::fprintf(figures, "master of %zu contract rows, broker stand-in on loopback\n", master.size());
    report("shifting roll (exit order, expiry choice, contract row, opening order, insert)", ms);
    report("  of which the expiry choice alone", expiry_ms);
  }

  // ---- Live four-leg entries, each from a flat script.
  {
    auto rec = live_script(db, "ShortFourLegStretegy", "Premium Addition", "65a0c0ffee00000000000102");
    // Both arrays follow the order of legs(). The strikes are whole hundreds, so their
    // first-expiry tokens are priced and known to the broker, provided the master spans 23500 to
    // 24500.
    const int strikes[] = {24000, 24500, 24000, 23500};
    const double premiums[] = {100, 40, 90, 30};
    int i = 0;
    for (const auto& l : option_engine::fourleg::legs()) {
      const std::string type = l.option_type;
      (*rec).*l.strike = int64_t{strikes[i]};
      (*rec).*l.token = std::to_string((type == "CE" ? 1 : 2) * 10000000 + strikes[i]);
      (*rec).*l.symbol = "NIFTY" + std::to_string(strikes[i]) + type;
      (*rec).*l.price = premiums[i];
      ++i;
    }
    std::vector<double> ms;
    for (int n = 0; n < entries; ++n) {
      // Empties the whole collection and resets the leg count outside the timed part, so each
      // entry starts flat and the check for 4 legs counts this entry alone.
      rec->TRColl.delete_many({});
      rec->iLT = 0;
      auto t = Clock::now();
      option_engine::fourleg::first_entry(db, r, *rec, 24000.0);
      ms.push_back(ms_since(t));
      if (rec->iLT != 4) {
        std::fprintf(figures, "entry %d recorded %lld legs\n", n, static_cast<long long>(rec->iLT));
        return 1;
      }
    }
    report("live four-leg entry (4 aggregates, 4 orders, 4 inserts)", ms);
  }
  std::fflush(figures);
  return 0;
}
