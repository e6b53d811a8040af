// The job as the scheduler starts it: the built program at India 10:00 on Monday 2026-12-28, over
// a fixture of all eight blocks.
#include <gtest/gtest.h>

#include "Crons/script_stops/testing/jobs_fixture.h"
#include "core/py/py.h"

namespace {

using core::Document;
using core::Value;

// Fills the contract masters before each test, while the tests themselves insert only scripts and
// templates. The masters mix expired, current and next-month rows around the job's day,
// 2026-12-28, so an expected symbol shows which row was chosen.
class MaturityRollProgramTest : public jobs_test::JobsTest {
 protected:
  void SetUp() override {
    // Builds an NFO futures row; the strike "-1" and option type "XX" set it apart from the option
    // rows of the same symbol. The token is a Value so that a row can hold it as text or as a
    // number.
    auto fut = [](const char* sym, const char* exp, Value token, const char* tsym, const char* ot = "XX") {
      return Document{
          {"Exch", "NFO"},     {"Symbol", sym},        {"Token", token},         {"Instrument Type", "FUTIDX"},
          {"Option Type", ot}, {"Strike Price", "-1"}, {"Trading Symbol", tsym}, {"Expiry Date", exp}};
    };
    // The rows are deliberately out of date order. For NIFTY the January row comes first and
    // 2026-12-24 is already past, so 2026-12-31 is right only if past dates are dropped and the
    // rest sorted. Its token is the integer 35001, which must come out as text. BANKNIFTY has a
    // row expiring on the job's day, which still counts as a candidate.
    insert("Raroduviru_NFO", {fut("NIFTY", "2027-01-28", Value("35002"), "NIFTY28JAN27F"),
                              fut("NIFTY", "2026-12-24", Value("35000"), "NIFTY24DEC26F"),
                              fut("NIFTY", "2026-12-31", Value(int32_t{35001}), "NIFTY31DEC26F"),
                              fut("BANKNIFTY", "2026-12-28", Value("35011"), "BANKNIFTY28DEC26F"),
                              fut("BANKNIFTY", "2027-01-27", Value("35012"), "BANKNIFTY27JAN27F"),
                              Document{{"Exch", "NFO"},
                                       {"Symbol", "NIFTY"},
                                       {"Token", "40001"},
                                       {"Instrument Type", "OPTIDX"},
                                       {"Option Type", "CE"},
                                       {"Strike Price", "24500"},
                                       {"Trading Symbol", "NIFTY31DEC26C24500"},
                                       {"Expiry Date", "2026-12-31"}},
                              Document{{"Exch", "NFO"},
                                       {"Symbol", "NIFTY"},
                                       {"Token", "40002"},
                                       {"Instrument Type", "OPTIDX"},
                                       {"Option Type", "CE"},
                                       {"Strike Price", "24500"},
                                       {"Trading Symbol", "NIFTY28JAN27C24500"},
                                       {"Expiry Date", "2027-01-28"}}});
    // BSE futures: SENSEX's with a blank option type, BANKEX's with "XX".
    auto bfo = [](const char* sym, const char* exp, const char* token, const char* tsym, const char* ot) {
      return Document{
          {"Exch", "BFO"},     {"Symbol", sym},        {"Token", token},         {"Instrument Type", "FUTIDX"},
          {"Option Type", ot}, {"Strike Price", "-1"}, {"Trading Symbol", tsym}, {"Expiry Date", exp}};
    };
    // BANKEX has no December row, so its roll has to cross into 2027; SENSEX has one expired and
    // one live row.
    insert("Raroduviru_BFO", {bfo("SENSEX", "2026-12-24", "1120000", "SENSEX24DEC26F", ""),
                              bfo("SENSEX", "2026-12-31", "1120001", "SENSEX31DEC26F", ""),
                              bfo("BANKEX", "2027-01-25", "1120011", "BANKEX25JAN27F", "XX")});
    // The GOLD future has no "Strike Price" at all, so a futures template can find it only when
    // the filter does not ask for a strike. The option row writes its strike as "78000.0", whereas
    // the NFO rows write "24500" without a fraction.
    insert("Raroduviru_MCX", {Document{{"Exch", "MCX"},
                                       {"Symbol", "GOLD"},
                                       {"Token", "440001"},
                                       {"Instrument Type", "FUTCOM"},
                                       {"Option Type", "XX"},
                                       {"Trading Symbol", "GOLD05FEB27F"},
                                       {"Expiry Date", "2027-02-05"}},
                              Document{{"Exch", "MCX"},
                                       {"Symbol", "GOLD"},
                                       {"Token", "440101"},
                                       {"Instrument Type", "OPTFUT"},
                                       {"Option Type", "CE"},
                                       {"Strike Price", "78000.0"},
                                       {"Trading Symbol", "GOLD26JAN27C78000"},
                                       {"Expiry Date", "2027-01-26"}}});
    insert("Raroduviru_CDS", {Document{{"Exch", "CDS"},
                                       {"Symbol", "USDINR"},
                                       {"Token", "1105"},
                                       {"Instrument Type", "OPTCUR"},
                                       {"Option Type", "CE"},
                                       {"Strike Price", "85.25"},
                                       {"Trading Symbol", "USDINR22JAN27C85.25"},
                                       {"Expiry Date", "2027-01-22"}}});
  }

  // A user's option script, with the fields that make up its announcement key, as in
  // ExpUpdate_u1_NIFTY_Premium_Straddle_G1_Monthly. The symbol is a Value so that a test can put a
  // document where text belongs.
  static Document option(const char* user, const char* group, const char* expiry, Value symbol = Value("NIFTY24DEC26F"),
                         const char* exchange = "NFO", bool deleted = false) {
    return Document{{"Username", user},        {"MainSymbol", "NIFTY"},  {"Symbol", symbol},
                    {"Targettype", "Premium"}, {"STG", "Straddle"},      {"GroupN", group},
                    {"Expirytype", "Monthly"}, {"Exchange", exchange},   {"Expirydate", expiry},
                    {"Token", "35000"},        {"DeleteSignal", deleted}};
  }
  // One shape serves four collections, so it carries the key parts of all of them: the multi-leg
  // key needs "STG", for example, and the pattern key "TradePattern", "Pattern" and "TimeFrame".
  // It has no "Exchange", because these blocks take the master from "MainSymbol".
  static Document family(const char* main, const char* symbol, const char* expiry, bool deleted = false) {
    return Document{{"Username", "u1"},  {"MainSymbol", main},   {"Symbol", symbol},       {"Targettype", "Premium"},
                    {"STG", "Iron"},     {"GroupN", "G1"},       {"TradePattern", "Doji"}, {"Pattern", "Bull"},
                    {"TimeFrame", "5M"}, {"Expirydate", expiry}, {"DeleteSignal", deleted}};
  }
  // The name of the expiry field is a parameter because the three template strategies, though
  // stored in one collection, each spell it differently: "Expirydate", "ExpiryDate" and "Expiry
  // Date". The strike is given as a number although the masters hold text, and the token starts at
  // "0" so that a roll shows.
  static Document tpl(const char* strategy, const char* expiry_field, const char* expiry, const char* exchange,
                      const char* instrument, const char* main, Value strike, const char* symbol) {
    return Document{{"Strategy", strategy},          {expiry_field, expiry}, {"Exchange", exchange},
                    {"Instrument Type", instrument}, {"MainSymbol", main},   {"Strike Price", strike},
                    {"option Type", "CE"},           {"Symbol", symbol},     {"Token", "0"}};
  }
};

}  // namespace

TEST_F(MaturityRollProgramTest, RollsEveryBlockSkipsTheBadOnesAndASecondRunChangesNothing) {
  // The operator object in the last script would act as a query condition if its "Symbol" went
  // into the update filter as it stands: {"$ne": ""} matches nearly every script. The job has to
  // refuse it as a value of the wrong kind.
  insert("OptionScriptDetail", {option("u1", "G1", "2026-12-24"),  // due: rolls
                                option("u1", "G2", "2026-12-24"),  // twin: moved by the first one's update
                                option("u2", "G1", "2026-12-28"),  // due only tomorrow
                                option("u3", "G1", "2026-12-24", Value("NIFTY24DEC26F"), "NFO", true),  // soft-deleted
                                option("u4", "G1", "2026-12-24", Value("NIFTY24DEC26F"), "complete"),  // no such master
                                option("u5", "G1", "2026-12-24", Value(Document{{"$ne", ""}}))});  // operator object
  // Both templates are past their expiry, but these are updated by the old symbol of a rolled
  // script and not by their own date. No script holds OTHER, so that one has to stay.
  insert("AdminOptionScriptDetail", {Document{{"Symbol", "NIFTY24DEC26F"}, {"Expirydate", "2026-12-24"}},
                                     Document{{"Symbol", "OTHER"}, {"Expirydate", "2026-12-24"}}});
  // The BANKNIFTY script is due on the job's day and the contract expiring that day is still a
  // candidate, so it rolls onto the contract it already has and is announced all the same.
  insert("NewOptionScript", {family("SENSEX", "SENSEX24DEC26F", "2026-12-24"),          // from the BFO master
                             family("BANKNIFTY", "BANKNIFTY28DEC26F", "2026-12-28")});  // today's contract again
  // Marked as deleted on purpose: this block does not filter on "DeleteSignal", unlike the option
  // block, where the deleted script of u3 stays put.
  insert("PremiumRotationScriptDetail", {family("NIFTY", "NIFTY24DEC26F", "2026-12-24", true)});
  insert("MarketwiseOptionScriptDetail", {family("NIFTY", "NIFTY24DEC26F", "2026-12-24"),
                                          family("BANKEX", "BANKEX28DEC26F", "2026-12-28")});  // from BFO
  insert("PatternOptionScriptDetails", {family("NIFTY", "NIFTY24DEC26F", "2026-12-24")});
  // Every exchange with a case appears here except NSE, plus BFO, which has none for scalping and
  // pattern templates. The second and third templates share one old symbol across two strategies,
  // so an update by symbol reaches both.
  insert("AdminScriptDetail",
         {tpl("Option Strategy", "Expirydate", "2026-12-28", "NFO", "FUTIDX", "NIFTY", Value(0), "NIFTY24DEC26F"),
          tpl("Scalping", "ExpiryDate", "2026-12-24", "NFO", "OPTIDX", "NIFTY", Value(24500.0), "NIFTY24DEC26C24500"),
          tpl("Pattern", "Expiry Date", "2026-12-28", "NFO", "OPTIDX", "NIFTY", Value(24500.0), "NIFTY24DEC26C24500"),
          tpl("Scalping", "ExpiryDate", "2026-12-01", "MCX", "FUTCOM", "GOLD", Value(0), "GOLD05DEC26F"),
          tpl("Scalping", "ExpiryDate", "2026-12-01", "BFO", "OPTIDX", "SENSEX", Value(80000), "SENSEX01DEC26C80000"),
          tpl("Pattern", "Expiry Date", "2026-12-20", "CDS", "OPTCUR", "USDINR", Value(85.25), "USDINR20DEC26C85.25"),
          tpl("Pattern", "Expiry Date", "2026-12-20", "MCX", "OPTFUT", "GOLD", Value(78000.0), "GOLD20DEC26C78000")});

  auto r = run_program("Crons/maturity_roll/maturity_roll", jobs_test::utc_text(2026, 12, 28, 10, 0));
  // The status is 1 because of the two bad option scripts alone; the rest of the run still
  // completes, as the checks below show.
  EXPECT_EQ(r.exit_status, 1) << r.err;
  for (const char* skipped : {"OptionScriptDetail ExpUpdate_u4_NIFTY_Premium_Straddle_G1_Monthly: the exchange",
                              "OptionScriptDetail ExpUpdate_u5_NIFTY_Premium_Straddle_G1_Monthly: \"Symbol\"",
                              "2 scripts or templates skipped"})
    EXPECT_NE(r.err.find(skipped), std::string::npos) << skipped << "\n" << r.err;
  // A template whose exchange has no case is logged but not counted as skipped, which is why the
  // total above is 2 and not 3.
  EXPECT_NE(r.err.find("left unchanged AdminScriptDetail Symbol SENSEX01DEC26C80000"), std::string::npos) << r.err;

  const std::string moved =
      "UpdateResult({'n': 2, 'nModified': 2, 'ok': 1.0, 'updatedExisting': True}, acknowledged=True)";
  const std::string none =
      "UpdateResult({'n': 0, 'nModified': 0, 'ok': 1.0, 'updatedExisting': False}, acknowledged=True)";
  const std::string one =
      "UpdateResult({'n': 1, 'nModified': 1, 'ok': 1.0, 'updatedExisting': True}, acknowledged=True)";
  // Searching backwards from position 0 can match only at the start, so this pins the first lines
  // of the output. The G1 script moves both u1 scripts (n 2) and then the one admin template (n
  // 1). The G2 script was selected before that update, so it is still processed, but its old
  // symbol no longer matches anything and both results show n 0.
  EXPECT_EQ(r.out.rfind("MonthlyNIFTY 2026-12-31\n" + moved + "\n" + one + "\nMonthlyNIFTY 2026-12-31\n" + none + "\n" +
                            none + "\n",
                        0),
            0u)
      << r.out;
  // The past expiry 2026-12-24 is missing from the list although the master has a row for it.
  EXPECT_NE(r.out.find("\n['2026-12-31', '2027-01-28']\n"), std::string::npos) << r.out;  // the NFO option template

  // Announcements, byte for byte; the option one reads back through the literal parser.
  auto k = keys();
  // The master holds this token as a number, yet the announcement quotes it as text.
  const std::string nifty = "{'Expirydate': '2026-12-31', 'Token': '35001', 'Symbol': 'NIFTY31DEC26F'}";
  EXPECT_EQ(k["ExpUpdate_u1_NIFTY_Premium_Straddle_G1_Monthly"], nifty);
  EXPECT_EQ(k["ExpUpdate_u1_NIFTY_Premium_Straddle_G2_Monthly"], nifty);
  // Counted rather than indexed, since indexing a missing key would insert it and upset the size
  // check below.
  EXPECT_EQ(k.count("ExpUpdate_u2_NIFTY_Premium_Straddle_G1_Monthly"), 0u);
  EXPECT_EQ(k.count("ExpUpdate_u3_NIFTY_Premium_Straddle_G1_Monthly"), 0u);
  EXPECT_EQ(k["ExpUpdateMul_u1_BANKNIFTY_Iron_G1"],
            "{'ExpirydateMul': '2026-12-28', 'Token': '35011', 'Symbol': 'BANKNIFTY28DEC26F'}");
  EXPECT_EQ(k["ExpUpdatePR_u1_NIFTY_G1"],
            "{'ExpirydatePR': '2026-12-31', 'Token': '35001', 'Symbol': 'NIFTY31DEC26F'}");
  // The market-wise value uses the label 'ExpirydatePR', the same as premium rotation; only the
  // key prefix tells the two apart.
  EXPECT_EQ(k["ExpUpdateMW_u1_NIFTY_Premium_G1"],
            "{'ExpirydatePR': '2026-12-31', 'Token': '35001', 'Symbol': 'NIFTY31DEC26F'}");
  EXPECT_EQ(k["ExpUpdateOP_u1_NIFTY_Premium_Iron_G1_Doji_Bull_5M"], nifty);
  EXPECT_EQ(k["ExpUpdateMul_u1_SENSEX_Iron_G1"],
            "{'ExpirydateMul': '2026-12-31', 'Token': '1120001', 'Symbol': 'SENSEX31DEC26F'}");
  EXPECT_EQ(k["ExpUpdateMW_u1_BANKEX_Premium_G1"],
            "{'ExpirydatePR': '2027-01-25', 'Token': '1120011', 'Symbol': 'BANKEX25JAN27F'}");
  // Two option, two multi-leg, one premium-rotation, two market-wise and one pattern key. The
  // total also proves that u4 and u5 were not announced and that no template was.
  EXPECT_EQ(k.size(), 8u);
  auto parsed = core::py::parse_literal(k["ExpUpdate_u1_NIFTY_Premium_Straddle_G1_Monthly"]);
  EXPECT_EQ(parsed.as_document().at("Token"), Value("35001"));

  // Documents.
  auto opt = rows("OptionScriptDetail");
  // Indexes follow the order of insertion: 0 and 1 are the twins of u1, 2 is the script due
  // tomorrow, 3 the deleted one and 5 the one with the operator object.
  for (int i : {0, 1}) {
    EXPECT_EQ(opt[i].at("Symbol"), Value("NIFTY31DEC26F"));
    EXPECT_EQ(opt[i].at("Token"), Value("35001"));
    EXPECT_EQ(opt[i].at("Expirydate"), Value("2026-12-31"));
  }
  for (int i : {2, 3}) EXPECT_EQ(opt[i].at("Symbol"), Value("NIFTY24DEC26F"));
  EXPECT_EQ(opt[5].at("Symbol"), Value(Document{{"$ne", ""}}));
  auto admin_opt = rows("AdminOptionScriptDetail");
  EXPECT_EQ(admin_opt[0].at("Symbol"), Value("NIFTY31DEC26F"));
  EXPECT_EQ(admin_opt[1].at("Symbol"), Value("OTHER"));
  EXPECT_EQ(rows("NewOptionScript")[0].at("Symbol"), Value("SENSEX31DEC26F"));
  EXPECT_EQ(rows("MarketwiseOptionScriptDetail")[1].at("Token"), Value("1120011"));
  EXPECT_EQ(rows("PremiumRotationScriptDetail")[0].at("Symbol"), Value("NIFTY31DEC26F"));  // soft-deleted too
  EXPECT_EQ(rows("PatternOptionScriptDetails")[0].at("Expirydate"), Value("2026-12-31"));

  auto tpls = rows("AdminScriptDetail");
  // The option template (due today) moved, and the NFO option templates of two strategies on one
  // symbol moved together by the scalping one: its contract row, "ExpiryDate" written into both.
  EXPECT_EQ(tpls[0].at("Symbol"), Value("NIFTY31DEC26F"));
  // The strike 24500.0 has to become "24500" to find this row, and the token 40001 shows that the
  // option contract was taken and not the future of the same expiry.
  EXPECT_EQ(tpls[1].at("Symbol"), Value("NIFTY31DEC26C24500"));
  EXPECT_EQ(tpls[1].at("Token"), Value("40001"));
  EXPECT_EQ(tpls[1].at("ExpiryDate"), Value("2026-12-31"));
  EXPECT_EQ(tpls[2].at("Symbol"), Value("NIFTY31DEC26C24500"));
  EXPECT_EQ(tpls[2].at("ExpiryDate"), Value("2026-12-31"));
  EXPECT_EQ(tpls[3].at("Symbol"), Value("GOLD05FEB27F"));
  EXPECT_EQ(tpls[4].at("Symbol"), Value("SENSEX01DEC26C80000"));  // BFO: left unchanged
  // A fractional strike keeps its fraction here: 85.25 is looked up as "85.25".
  EXPECT_EQ(tpls[5].at("Symbol"), Value("USDINR22JAN27C85.25"));
  EXPECT_EQ(tpls[5].at("Expiry Date"), Value("2027-01-22"));
  // The strike is looked up as "78000.0" on this exchange, and the option row is chosen over the
  // GOLD future in the same master.
  EXPECT_EQ(tpls[6].at("Symbol"), Value("GOLD26JAN27C78000"));

  // The same day again: nothing more changes.
  auto before_docs = rows("OptionScriptDetail");
  // Snapshots for the second run an hour later. That run exits with 1 again because the two bad
  // scripts are still due, and the BANKNIFTY script, due again, rewrites its key with the same
  // value.
  auto before_tpls = rows("AdminScriptDetail");
  auto r2 = run_program("Crons/maturity_roll/maturity_roll", jobs_test::utc_text(2026, 12, 28, 11, 0));
  EXPECT_EQ(r2.exit_status, 1);
  EXPECT_EQ(keys(), k);
  EXPECT_EQ(rows("OptionScriptDetail"), before_docs);
  EXPECT_EQ(rows("AdminScriptDetail"), before_tpls);
}

TEST_F(MaturityRollProgramTest, NothingDueEndsWithStatusZero) {
  // Expiring on the job's day is not yet due for an option script, whose block selects only
  // earlier dates. The one thing printed is the scalping table, which appears even when its
  // selection is empty.
  insert("OptionScriptDetail", {option("u1", "G1", "2026-12-28")});
  auto r = run_program("Crons/maturity_roll/maturity_roll", jobs_test::utc_text(2026, 12, 28, 10, 0));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Scalping Empty DataFrame\nColumns: []\nIndex: []\n");
  EXPECT_TRUE(keys().empty());
}

// A Redis error reply skips the script whose announcement it refused; the other blocks go on.
TEST_F(MaturityRollProgramTest, ARefusedAnnouncementSkipsThatScriptOnly) {
  insert("OptionScriptDetail", {option("u1", "G1", "2026-12-24")});
  insert("AdminScriptDetail",
         {tpl("Option Strategy", "Expirydate", "2026-12-28", "NFO", "FUTIDX", "NIFTY", Value(0), "NIFTY24DEC26F")});
  // Must come before the job starts. The announcement precedes the update, so a refused one leaves
  // the script on its old symbol, while the template, which has no announcement, still rolls.
  refuse_redis_set();
  auto r = run_program("Crons/maturity_roll/maturity_roll", jobs_test::utc_text(2026, 12, 28, 10, 0));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("skipped OptionScriptDetail ExpUpdate_u1_NIFTY_Premium_Straddle_G1_Monthly: Redis refused "
                       "the announcement"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(rows("OptionScriptDetail")[0].at("Symbol"), Value("NIFTY24DEC26F"));
  EXPECT_EQ(rows("AdminScriptDetail")[0].at("Symbol"), Value("NIFTY31DEC26F"));
}
