// The feed's parts that need no store: market packets, contract masters, the trading window and
// the vendor login against the TradeX stand-in.
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <fstream>

#include "DataFeed/noren_broker/requests.h"
#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using namespace tradex_ticks;
using namespace tradex_ticks::testing;
using namespace std::chrono_literals;
using peers::tradex_api::LoginFault;
using peers::tradex_api::Packet;

// ---- Market packet ----

TEST(Packet, LengthsPricesQuantitiesAndTimes) {
  // Prices go into the packet as integers in hundredths and come out as decimals: 12345 is read
  // back as 123.45. The three prices differ so that a swapped field shows up.
  Packet base;
  base.token = 35001;
  base.ltp = 12345;
  base.buy_depth = 12340;
  base.sell_depth = 12350;
  // 5000000000 is above 4294967295, the largest unsigned 32-bit value, so both totals must be read
  // and stored as 64-bit numbers.
  base.total_buy_qty = 5000000000;
  base.total_sell_qty = 5000000000;
  // Seconds since midnight: 9 * 3600 + 30 * 60 = 34200, read back as "09:30:00".
  base.ltt = 34200;
  base.lut = 34200;
  const std::string bytes = peers::tradex_api::encode(base);
  ASSERT_EQ(bytes.size(), kPacketSize);

  // One byte short of a full packet gives no record at all, not a partly filled one.
  EXPECT_FALSE(parse_market_packet(bytes.substr(0, 195)));
  auto rec = parse_market_packet(bytes);
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  // The keys are gathered in iteration order, so the comparison below fixes the order of the
  // record's members as well as their names.
  for (const auto& [k, v] : *rec) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"TCode", "Exchange", "Token",       "LTP",          "LTQ",
                                            "ATP",   "Volume",   "TotalBuyQty", "TotalSellQty", "Open",
                                            "High",  "Low",      "Close",       "LTT",          "OI",
                                            "HOI",   "LOI",      "LUT",         "BuyDepths",    "SellDepths"}));
  EXPECT_EQ(rec->at("Token"), core::Value(int32_t{35001}));
  EXPECT_EQ(rec->at("LTP"), core::Value(123.45));
  EXPECT_EQ(rec->at("BuyDepths"), core::Value(123.40));
  EXPECT_EQ(rec->at("SellDepths"), core::Value(123.50));
  EXPECT_EQ(rec->at("TotalBuyQty"), core::Value(int64_t{5000000000}));
  EXPECT_EQ(rec->at("TotalSellQty"), core::Value(int64_t{5000000000}));
  EXPECT_EQ(rec->at("LTT"), core::Value("09:30:00"));
  // Bytes past the 196th are ignored.
  EXPECT_EQ(*parse_market_packet(bytes + "junk"), *rec);

  // Fields the record does not carry change nothing.
  Packet other = base;
  // The filler bytes are part of the packet but not of the record, so a nonzero value there must
  // leave the record equal to the first one.
  other.filler = -7;
  EXPECT_EQ(*parse_market_packet(peers::tradex_api::encode(other)), *rec);

  struct Price {
    int32_t raw;
    double ltp;
  };
  // Zero and negative prices pass through as ordinary numbers: -5 becomes -0.05. The comparison
  // with the literal is exact, so the way the raw value is scaled matters: multiplying by 0.01 can
  // round differently from dividing by 100.
  for (Price c : {Price{12345, 123.45}, Price{0, 0.0}, Price{-1, -0.01}, Price{-5, -0.05}}) {
    SCOPED_TRACE(c.raw);
    Packet p = base;
    p.ltp = c.raw;
    auto r = parse_market_packet(peers::tradex_api::encode(p));
    ASSERT_TRUE(r);
    // A raw price of 0 must still be stored as a double, so that the type of the member does not
    // depend on its value.
    EXPECT_TRUE(r->at("LTP").is_double());
    EXPECT_EQ(r->at("LTP").as_double(), c.ltp);
  }
  struct Time {
    int32_t seconds;
    const char* text;
  };
  // Times wrap around the day in both directions: 90000 - 86400 = 3600 gives "01:00:00", and -1
  // gives the day's last second. For INT32_MIN, 24855 whole days leave -11648, and 86400 - 11648 =
  // 74752 is "20:45:52". C++'s % keeps the minus sign, so a negative remainder needs a day added.
  for (Time c : {Time{34200, "09:30:00"}, Time{0, "00:00:00"}, Time{86399, "23:59:59"}, Time{86400, "00:00:00"},
                 Time{90000, "01:00:00"}, Time{-1, "23:59:59"}, Time{INT32_MIN, "20:45:52"}}) {
    SCOPED_TRACE(c.seconds);
    Packet p = base;
    p.ltt = c.seconds;
    p.lut = c.seconds;
    auto r = parse_market_packet(peers::tradex_api::encode(p));
    EXPECT_EQ(r->at("LTT"), core::Value(c.text));
    EXPECT_EQ(r->at("LUT"), core::Value(c.text));
    EXPECT_EQ(seconds_to_datetime(c.seconds), c.text);
  }
  // Small quantities are stored as 32-bit integers, as the other feed's records are.
  Packet small = base;
  small.total_buy_qty = 12;
  EXPECT_TRUE(parse_market_packet(peers::tradex_api::encode(small))->at("TotalBuyQty").is_int32());
}

// ---- Contract masters ----

namespace {

// A temporary directory holding the three master files of one case. Rows are written first and
// loaded afterwards, with the clock passed in, so results do not depend on the day the test runs.
struct Masters {
  testing_support::TempDir dir;
  void write(const char* file, const std::vector<std::string>& rows) {
    // Truncating means that a second write replaces the earlier rows instead of adding a second
    // header below them.
    std::ofstream f(dir.path() / file, std::ios::trunc);
    f << "Exch,Symbol,Token,Instrument Type,Option Type,Strike Price,Expiry Date\n";
    for (const auto& r : rows) f << r << "\n";
  }
  // Minimal masters: every index and GOLD with one future; rows appended per case.
  void write_all(std::vector<std::string> nfo, std::vector<std::string> bfo, std::vector<std::string> mcx) {
    // The row lists are taken by value, so the filler rows added here never reach the case's own
    // vectors.
    for (const char* s : {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY"}) {
      bool given = false;
      // rfind with position 0 tests for a prefix. Any row of the index counts as given, an option
      // too, so a case that lists only options for an index gets no filler future for it.
      for (auto& r : nfo) given |= r.rfind(std::string("NFO,") + s + ",", 0) == 0;
      // The list's size is part of the filler token and grows with each push, so fillers differ:
      // an empty list gets 90, 91, 92 and 93.
      if (!given)
        nfo.push_back(std::string("NFO,") + s + ",9" + std::to_string(nfo.size()) + ",FUTIDX,XX,-1,2027-01-28");
    }
    for (const char* s : {"SENSEX", "BANKEX"}) {
      bool given = false;
      for (auto& r : bfo) given |= r.rfind(std::string("BFO,") + s + ",", 0) == 0;
      if (!given)
        bfo.push_back(std::string("BFO,") + s + ",8" + std::to_string(bfo.size()) + ",FUTIDX,XX,-1,2027-01-29");
    }
    // Added to every case, after the case's own rows and with a later expiry than the GOLD-like
    // ones, so a loose match on name or option type would pick one of those instead.
    mcx.push_back("MCX,GOLD,440001,FUTCOM,XX,0,2027-02-05");
    write("NFO.csv", nfo);
    write("BFO.csv", bfo);
    write("MCX.csv", mcx);
  }
  // The default time is a Monday morning in India. It decides which expiries count as past.
  MarketData load(TimePoint now = india(2026, 12, 28, 9, 20, 0)) {
    MarketData m;
    load_market_data(m, dir.path().string(), now);
    return m;
  }
};

using Exp = MarketData::ExpiryList;
// Lets the expected lists mix dates and unset entries; a null pointer becomes an unset entry.
std::optional<std::string> e(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace

TEST(Masters, StandInFilesGiveThreeFuturesPerIndex) {
  Masters m;
  peers::tradex_api::write_contract_masters(m.dir.path(), true);
  MarketData d = m.load();
  // The far future comes first in the file; the table is in expiry order.
  EXPECT_EQ(d.NFToken, 35001);
  EXPECT_EQ(d.NFToken_next, 35002);
  EXPECT_EQ(d.NFToken_next2, 35003);
  EXPECT_EQ(d.BNToken, 35011);
  EXPECT_EQ(d.SSToken, 1120001);
  EXPECT_EQ(d.BKToken, 1120011);  // its futures' "Option Type" is blank
  EXPECT_EQ(d.BKToken_next2, 1120013);
  EXPECT_EQ(d.GoldToken, 440001);
  EXPECT_TRUE(std::is_sorted(d.nfodata.begin(), d.nfodata.end(),
                             [](const ContractRow& a, const ContractRow& b) { return a.expiry < b.expiry; }));
  // NIFTY's list has four places: the nearest expiry from today over futures and options, then the
  // expiries of up to three futures.
  EXPECT_EQ(d.ExpN, (Exp{e("2027-01-07"), e("2027-01-28"), e("2027-02-28"), e("2027-03-28")}));
  EXPECT_EQ(d.ExpSS, (Exp{e("2027-01-08"), e("2027-01-29"), e("2027-02-29"), e("2027-03-29")}));

  // Writing into the same directory replaces the files, now with two futures per index, so the
  // third token and the last expiry must be unset after the reload.
  peers::tradex_api::write_contract_masters(m.dir.path(), false);
  d = m.load();
  EXPECT_EQ(d.NFToken_next, 35002);
  EXPECT_EQ(d.NFToken_next2, std::nullopt);
  // BANKNIFTY's list has three places, all for futures, with no entry in front for the nearest
  // expiry.
  EXPECT_EQ(d.ExpBN, (Exp{e("2027-01-27"), e("2027-02-27"), std::nullopt}));
}

TEST(Masters, TableOfCases) {
  // One set of master rows, the time of loading and the checks on the result. Indices a case
  // leaves out are filled in by write_all.
  struct Case {
    const char* name;
    std::vector<std::string> nfo, bfo, mcx;
    TimePoint now;
    std::function<void(const MarketData&)> check;
  };
  const TimePoint monday = india(2026, 12, 28, 9, 20, 0);
  std::vector<Case> cases{
      {"one NIFTY future: no next, no next2",
       {"NFO,NIFTY,101,FUTIDX,XX,-1,2027-01-28", "NFO,NIFTY,150,OPTIDX,CE,24000,2027-01-07"},
       {},
       {},
       monday,
       [](const MarketData& d) {
         EXPECT_EQ(d.NFToken, 101);
         EXPECT_EQ(d.NFToken_next, std::nullopt);
         EXPECT_EQ(d.NFToken_next2, std::nullopt);
         // The first entry comes from the option of 7 January, the second from the only future;
         // the places without a future stay unset.
         EXPECT_EQ(d.ExpN, (Exp{e("2027-01-07"), e("2027-01-28"), std::nullopt, std::nullopt}));
       }},
      {"two NIFTY futures: only next2 unset",
       {"NFO,NIFTY,102,FUTIDX,XX,-1,2027-02-25", "NFO,NIFTY,101,FUTIDX,XX,-1,2027-01-28"},
       {},
       {},
       monday,
       [](const MarketData& d) {
         // The later future stands first in the file, so the tokens must follow expiry order and
         // not file order.
         EXPECT_EQ(d.NFToken, 101);
         EXPECT_EQ(d.NFToken_next, 102);
         EXPECT_EQ(d.NFToken_next2, std::nullopt);
       }},
      {"NFO futures are \"XX\" as written; a padded or blank one is no future",
       {"NFO,NIFTY,100,FUTIDX, XX ,-1,2026-12-31", "NFO,NIFTY,99,FUTIDX,,-1,2026-12-30",
        "NFO,NIFTY,101,FUTIDX,XX,-1,2027-01-28"},
       {},
       {},
       monday,
       [](const MarketData& d) {
         // Both rejected rows expire before 101's, so either of them would take its place if it
         // were counted as a future.
         EXPECT_EQ(d.NFToken, 101);
         EXPECT_EQ(d.ExpN[0], e("2026-12-30"));  // options and all: the nearest expiry from today
       }},
      {"BFO futures: blank, missing and padded \"XX\" count, CE and PE do not",
       {},
       {"BFO,SENSEX,201,FUTIDX,,-1,2027-02-26", "BFO,SENSEX,200,FUTIDX, XX ,-1,2027-01-29",
        "BFO,SENSEX,199,OPTIDX,CE,80000,2027-01-01", "BFO,BANKEX,300,OPTIDX,PE,58000,2026-11-20",
        "BFO,BANKEX,301,FUTIDX,XX,-1,2027-01-25"},
       {},
       monday,
       [](const MarketData& d) {
         // The padded row of 29 January and the blank one of 26 February are futures, in expiry
         // order 200, 201. Option 199 expires sooner than both but gives no token; it only
         // supplies the first entry of the expiry list.
         EXPECT_EQ(d.SSToken, 200);
         EXPECT_EQ(d.SSToken_next, 201);
         EXPECT_EQ(d.SSToken_next2, std::nullopt);
         EXPECT_EQ(d.BKToken, 301);
         // SENSEX's and BANKEX's earliest listed expiries are taken whether or not they have passed.
         EXPECT_EQ(d.ExpSS, (Exp{e("2027-01-01"), e("2027-01-29"), e("2027-02-26"), std::nullopt}));
         EXPECT_EQ(d.ExpBK, (Exp{e("2026-11-20"), e("2027-01-25"), std::nullopt, std::nullopt}));
       }},
      {"GOLD-like names and GOLD options are never GOLD's future",
       {},
       {},
       {"MCX,GOLDM,441,FUTCOM,XX,0,2027-01-01", "MCX,GOLD,442,OPTFUT,CE,78000,2027-01-02",
        "MCX,gold,443,FUTCOM,XX,0,2027-01-03"},
       monday,
       [](const MarketData& d) { EXPECT_EQ(d.GoldToken, 440001); }},
      {"NIFTY expiring today is the weekly entry, late in the day too",
       {"NFO,NIFTY,101,FUTIDX,XX,-1,2026-12-29", "NFO,NIFTY,150,OPTIDX,CE,24000,2026-12-28",
        "NFO,NIFTY,151,OPTIDX,CE,24000,2026-12-24"},
       {},
       {},
       india(2026, 12, 28, 23, 30, 0),
       [](const MarketData& d) {
         // Expiries are compared with today's date, not with the time of day: at 23:30 the
         // contract of the 28th still counts, while that of the 24th is dropped.
         EXPECT_EQ(d.ExpN, (Exp{e("2026-12-28"), e("2026-12-29"), std::nullopt, std::nullopt}));
       }},
      {"NIFTY's nearest expiry is its first monthly too",
       {"NFO,NIFTY,101,FUTIDX,XX,-1,2027-01-28", "NFO,NIFTY,102,FUTIDX,XX,-1,2027-02-25"},
       {},
       {},
       monday,
       [](const MarketData& d) {
         // One future fills two places, as the nearest expiry and as the first monthly; the
         // repeated date is not removed.
         EXPECT_EQ(d.ExpN, (Exp{e("2027-01-28"), e("2027-01-28"), e("2027-02-25"), std::nullopt}));
       }},
      {"every NIFTY expiry past: no weekly entry, monthlies still listed",
       {"NFO,NIFTY,101,FUTIDX,XX,-1,2026-11-26", "NFO,NIFTY,150,OPTIDX,CE,24000,2026-12-03"},
       {},
       {},
       monday,
       [](const MarketData& d) {
         EXPECT_EQ(d.NFToken, 101);  // the earliest listed future, though expired
         // Only the first place looks at today's date. The monthly places take the futures as
         // listed, so 2026-11-26 stays although it has passed.
         EXPECT_EQ(d.ExpN, (Exp{std::nullopt, e("2026-11-26"), std::nullopt, std::nullopt}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no rows are left over from the one before.
    Masters m;
    m.write_all(c.nfo, c.bfo, c.mcx);
    // Declared outside the macro so that the loaded data is still in scope for the check.
    MarketData d;
    ASSERT_NO_THROW(d = m.load(c.now));
    c.check(d);
  }
}

TEST(Masters, LoadFailsWithoutAFileOrAFuture) {
  {
    Masters m;
    m.write_all({}, {}, {});
    // The set was complete before this, so the missing file is the only reason for the load to
    // fail.
    std::filesystem::remove(m.dir.path() / "BFO.csv");
    EXPECT_ANY_THROW(m.load());
  }
  {
    Masters m;
    // The option row makes write_all treat MIDCPNIFTY as given, so the index ends up with no
    // future.
    m.write_all({"NFO,MIDCPNIFTY,77,OPTIDX,CE,12000,2027-01-25"}, {}, {});
    EXPECT_ANY_THROW(m.load());
  }
  {
    Masters m;
    m.write_all({"NFO,NIFTY,150,OPTIDX,CE,24000,28-01-2027"}, {}, {});
    EXPECT_ANY_THROW(m.load());  // a NIFTY expiry that is no date
  }
}

// ---- Trading window ----

TEST(Window, BoundsWeekdaysAndMicroseconds) {
  // Both bounds belong to the window, which runs from 08:59:58 to 23:59:00 India time: one
  // microsecond before the first or after the second is outside. Saturday 2 January 2027 is a
  // trading day here, Sunday 3 January is not at any time tried.
  struct Case {
    TimePoint t;
    bool inside;
  };
  // 2026-12-28 is a Monday.
  for (auto [t, inside] : {Case{india(2026, 12, 28, 8, 59, 57, 999999), false},
                           Case{india(2026, 12, 28, 8, 59, 58), true}, Case{india(2026, 12, 28, 23, 59, 0), true},
                           Case{india(2026, 12, 28, 23, 59, 0, 1), false}, Case{india(2026, 12, 28, 0, 0, 0), false},
                           Case{india(2027, 1, 2, 10, 0, 0), true}, Case{india(2027, 1, 3, 10, 0, 0), false},
                           Case{india(2027, 1, 3, 8, 59, 58), false}, Case{india(2027, 1, 1, 23, 59, 30), false}}) {
    SCOPED_TRACE(core::clock::datetime_text(core::clock::to_india(t)));
    EXPECT_EQ(in_trading_window(t), inside);
  }
}

// ---- Vendor login ----

namespace {

// Each test gets its own server and settings that match it, so a login succeeds unless the case
// changes something first.
struct Login : ::testing::Test {
  // Declared before the server, so it is destroyed after it and the certificate files outlive the
  // server that was given them.
  testing_support::TempDir dir;
  std::unique_ptr<peers::tradex_api::Server> server;
  Settings settings;
  std::shared_ptr<spdlog::logger> log =
      std::make_shared<spdlog::logger>("tradex_ticks", std::make_shared<spdlog::sinks::null_sink_mt>());
  void SetUp() override {
    peers::tradex_api::ServerOptions o;
    o.pki = testing_support::make_test_pki(dir.path());
    o.user = "AB12CD";
    o.app_key = "eyJhbGciOi.app-key.part";
    o.secret_key = "eyJhbGciOi.secret-key.part";
    server = std::make_unique<peers::tradex_api::Server>(o);
    settings.host = "127.0.0.1";
    settings.user = o.user;
    settings.appkey = o.app_key;
    settings.secretkey = o.secret_key;
    // The port is known only once the server exists, so the server must be created before this
    // line.
    settings.rest_port = server->rest_port();
    settings.ca_file = o.pki.ca_cert.string();
    // Bounds how long the case with no answer can hold up the test.
    settings.login_timeout = 2s;
  }
};

}  // namespace

TEST_F(Login, AnswersAndTheirLines) {
  // The arrange step changes the fixture's server or settings by reference just before the login;
  // the lines are the complete log expected from that login, in order.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    std::vector<std::string> lines;  // exact, or a prefix where it ends in "*"
  };
  std::vector<Case> cases{
      {"200 with data.token", [] {}, true, {"info Authentication successful"}},
      {"401",
       [&] { server->set_login_fault(LoginFault::Unauthorized, 1); },
       false,
       {"error Authentication failed: 401", "error Error getting auth token: Failed to authenticate"}},
      {"201, whatever its body",
       [&] { server->set_login_fault(LoginFault::Created, 1); },
       false,
       {"error Authentication failed: 201", "error Error getting auth token: Failed to authenticate"}},
      {"200, not JSON",
       [&] { server->set_login_fault(LoginFault::NotJson, 1); },
       false,
       {"error Error getting auth token: the login answer is not JSON"}},
      {"200 without data.token",
       [&] { server->set_login_fault(LoginFault::NoToken, 1); },
       false,
       {"error Error getting auth token: the login answer has no member 'data'.'token'"}},
      {"wrong secret key",
       [&] { settings.secretkey = "eyJ.other.key"; },
       false,
       {"error Authentication failed: 401", "error Error getting auth token: Failed to authenticate"}},
      {"no answer within the time limit",
       [&] { server->set_login_fault(LoginFault::NoAnswer, 1); },
       false,
       {"error Error getting auth token: *"}},
      {"refused connection", [&] { server->set_login_refusing(true); }, false, {"error Error getting auth token: *"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case may change the settings, as the one with the wrong secret key does; the copy is put
    // back at the end of the loop.
    Settings keep = settings;
    c.arrange();
    LogCapture logs(log);
    // The server's count of logins must not move in any failing case, including those where it
    // answers 200 with an unusable body.
    size_t before = server->logins();
    std::string token;
    if (c.ok) {
      token = get_auth_token(settings, *log);
      EXPECT_EQ(token, server->last_token());
      // A '+' in the token shows that it is handed on as received; URL decoding would turn it into
      // a space.
      EXPECT_NE(token.find('+'), std::string::npos);
    } else {
      // Every kind of failure, whether from the status, the body or the connection, reaches the
      // caller as the same exception type.
      EXPECT_THROW(get_auth_token(settings, *log), LoginError);
      EXPECT_EQ(server->logins(), before);
    }
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << logs.text();
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string& want = c.lines[i];
      // Errors from the network layer vary in wording, so for those only the text before the "*"
      // is compared.
      if (want.back() == '*') {
        EXPECT_EQ(lines[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
      // No log line may contain the app key, the secret key or the token. The settings are still
      // those of the case, so a changed secret key is looked for too. An empty value is skipped
      // because find reports an empty string as present in any line.
      for (const std::string& secret : {settings.appkey, settings.secretkey, server->last_token()})
        if (!secret.empty()) {
          EXPECT_EQ(lines[i].find(secret), std::string::npos) << lines[i];
        }
    }
    // Both switches are reset so that the next case starts with a server that answers normally.
    server->set_login_fault(LoginFault::None);
    server->set_login_refusing(false);
    settings = keep;
  }
  // The body: four members in order, no password.
  auto bodies = server->login_bodies();
  // The first body belongs to the first case, which ran with the unchanged settings. The
  // comparison is on raw text, so spaces and member order count.
  ASSERT_FALSE(bodies.empty());
  EXPECT_EQ(bodies[0], R"({"user_id": "AB12CD", "app_key": "eyJhbGciOi.app-key.part", )"
                       R"("secret_key": "eyJhbGciOi.secret-key.part", "source": "web"})");
}

// ---- Subscription messages, request keys and strikes ----

TEST(Subscriptions, MessageTextSegmentsKeysAndStrikes) {
  // Tokens are written in the order given. Duplicates are kept, and an empty list still gives a
  // complete message with an empty array.
  EXPECT_EQ(subscription_message("NseFO", {101, 102}), R"({"a": "full", "x": "NseFO", "v": [101, 102]})");
  EXPECT_EQ(subscription_message("MCX", {11, 12}), R"({"a": "full", "x": "MCX", "v": [11, 12]})");
  EXPECT_EQ(subscription_message("NseFO", {101, 101, 102}), R"({"a": "full", "x": "NseFO", "v": [101, 101, 102]})");
  EXPECT_EQ(subscription_message("BseFO", {}), R"({"a": "full", "x": "BseFO", "v": []})");

  // The lookup is case-sensitive, and an exchange without a code gives no value instead of a
  // default.
  for (auto [ex, code] : std::vector<std::pair<const char*, const char*>>{
           {"NFO", "NseFO"}, {"NSE", "NseCm"}, {"MCX", "MCX"}, {"BFO", "BseFO"}, {"CDS", nullptr}, {"nfo", nullptr}}) {
    SCOPED_TRACE(ex);
    EXPECT_EQ(segment_code(ex), code ? std::optional<std::string>(code) : std::nullopt);
  }

  struct Key {
    const char* key;
    const char* exchange;  // nullptr: malformed
    int64_t value;
  };
  // A key is "AST", an exchange and a number made only of digits, joined by underscores. Leading
  // zeros are accepted, so "0123" is 123. A sign, a letter, an extra part, an empty part or the
  // eleven-digit number makes the whole key malformed. CDS is accepted here although it has no
  // segment code above.
  for (const Key& c :
       {Key{"AST_NFO_43650", "NFO", 43650}, Key{"AST_CDS_555", "CDS", 555}, Key{"AST_NSE_0123", "NSE", 123},
        Key{"AST_NFO_", nullptr, 0}, Key{"AST__12", nullptr, 0}, Key{"AST_NFO_12a", nullptr, 0},
        Key{"AST_NFO_1_2", nullptr, 0}, Key{"AST_NFO", nullptr, 0}, Key{"XAST_NFO_1", nullptr, 0},
        Key{"AST_NFO_12345678901", nullptr, 0}, Key{"AST_NFO_-5", nullptr, 0}}) {
    SCOPED_TRACE(c.key);
    auto k = noren_broker::parse_request_key(c.key);
    // Stops the test on a mismatch, so the members are read only where a key was expected and
    // parsed.
    ASSERT_EQ(k.has_value(), c.exchange != nullptr);
    if (k) {
      EXPECT_EQ(k->exchange, c.exchange);
      EXPECT_EQ(k->value, c.value);
    }
  }

  struct Strike {
    double price;
    int step;
    int64_t atm;
  };
  // The price is rounded to the nearest multiple of the step, and an exact half goes to the even
  // multiple: 24575 / 50 = 491.5 gives 492 and 24600, while 24525 / 50 = 490.5 gives 490 and
  // 24500. Rounding halves up would give 24550 for the second. 24574.99 lies just below the half
  // and goes down to 24550.
  for (Strike c : {Strike{24574.99, 50, 24550}, Strike{24575.0, 50, 24600}, Strike{24525.0, 50, 24500},
                   Strike{12937.5, 25, 12950}, Strike{12912.5, 25, 12900}, Strike{55050.0, 100, 55000},
                   Strike{55150.0, 100, 55200}, Strike{55020.5, 100, 55000}}) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(noren_broker::atm_of(c.price, c.step), c.atm);
  }
}
