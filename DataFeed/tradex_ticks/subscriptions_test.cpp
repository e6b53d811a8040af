// Subscriptions against docstore, redis-server and the TradeX stand-in: the opening messages, the
// tokens of scripts and open legs, the at-the-money triggers, strike windows, Redis requests,
// control messages and the candle views.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/log/log.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using namespace tradex_ticks;
using namespace tradex_ticks::testing;
using namespace std::chrono_literals;
using peers::tradex_api::Server;

namespace {

// A weekday inside the trigger hours and the control message hours, so tests that leave the clock
// alone are not stopped by either.
const TimePoint kMonday10 = india(2026, 12, 28, 10, 0, 0);
// A month past the test's day, so scripts count as unexpired unless a test passes another date.
const char* kLater = "2027-01-28";
using Tokens = std::vector<int64_t>;
using Texts = std::vector<std::string>;

// Expected frames come from the handler's own formatter, so comparing with msg checks tokens and
// order; the JSON layout itself is checked by the literal texts in the opening and window tests.
std::string msg(const char* segment, const Tokens& tokens) { return subscription_message(segment, tokens); }

// Runs a handler against a real docstore and Redis and a local vendor server. Members are
// destroyed in reverse order, so the handler goes before the clock, settings, server and stores
// declared above it. The docstore needs its test commands enabled for the fail point used below.
struct Feed : ::testing::Test {
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{}, {"--enable-test-commands"}}};
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  core::mongo::Database live = client.database("live");
  core::redis::Pool redis{"127.0.0.1", redis_server.port()};
  std::unique_ptr<Server> server;
  Settings settings;
  FakeClock clock{kMonday10};
  std::unique_ptr<OptimizedWebSocketHandler> h;
  std::thread main_thread;
  // Read once, when start_server writes the contract masters, so a test must change it before its
  // first make or run.
  bool third_future = true;

  void SetUp() override {}
  // Left out of SetUp so that a test can first choose what the masters contain.
  void start_server() {
    peers::tradex_api::write_contract_masters(tmp.path(), third_future);
    peers::tradex_api::ServerOptions o;
    o.pki = testing_support::make_test_pki(tmp.path() / "pki");
    o.user = "AB12CD";
    o.app_key = "app.key";
    o.secret_key = "secret.key";
    o.tick_interval = 1000ms;
    server = std::make_unique<Server>(o);
    settings = stand_in_settings(o, *server, tmp.path());
  }
  // Builds a handler without starting it. Tests that call its methods directly stop here and have
  // no connection.
  OptimizedWebSocketHandler& make() {
    if (!server) start_server();
    h = std::make_unique<OptimizedWebSocketHandler>(Stores{db, live, redis}, settings, clock);
    h->connection_options.connect_timeout = 3s;
    return *h;
  }
  static bool wait(const std::function<bool()>& p) { return Server::wait_for(p, 15s); }
  // Starts the handler and waits for the opening's last line.
  void run(LogCapture& logs) {
    // A handler the test has already made, and perhaps prepared, is kept.
    if (!h) make();
    // A sleep on the fake clock costs 20 ms of real time, so loops that pace themselves by it
    // yield instead of spinning.
    clock.on_sleep = [] { std::this_thread::sleep_for(20ms); };
    // start() occupies its thread until interrupt(), so it gets one of its own and the test thread
    // stays free to drive the handler.
    main_thread = std::thread([this] {
      core::log::set_thread_name("MainThread");
      h->start();
    });
    // A failed ASSERT leaves run() alone, not the test that called it; the test goes on and
    // reports its own failures too.
    ASSERT_TRUE(wait([&] { return logs.count("Initial subscription sent") == 1; })) << logs.text();
    sent_since(0);  // the opening's frames have all arrived
  }
  // The frames received so far, markers left out.
  Texts frames() { return frames_after(0); }
  void TearDown() override {
    // The order matters: interrupt lets start() return, the join waits for that, and stop comes
    // when no thread is inside start() any more. Tests that only called make() have nothing to
    // wind down.
    if (main_thread.joinable()) {
      h->interrupt();
      main_thread.join();
      h->stop();
    }
  }
  // Copied under the handler's lock, because its own threads may change the list while a test
  // compares it.
  Texts token_list() {
    std::lock_guard lk(h->token_lists_lock);
    return h->TokenList;
  }
  Texts view_token_list() {
    std::lock_guard lk(h->token_lists_lock);
    return h->ViewTokenList;
  }
  // What this thread's sends since frame n brought: a marker frame sent last is waited for (frames
  // of one connection keep their order), and the frames before it are returned.
  Texts sent_since(size_t n) {
    // Numbered, so a marker from an earlier call cannot end this wait too soon.
    const std::string marker = "{\"mark\": " + std::to_string(++marks) + "}";
    h->send_text(marker);
    EXPECT_TRUE(wait([&] {
      auto f = server->frames();
      return std::find(f.begin(), f.end(), marker) != f.end();
    }));
    Texts out;
    // n counts raw frames, markers included, so callers take it from server->frames().size() and
    // not from a filtered list. Frames that other handler threads sent ahead of the marker are
    // returned as well.
    auto all = server->frames();
    for (size_t i = n; i < all.size(); i++) {
      if (all[i] == marker) break;
      // rfind with position 0 is a prefix test: it drops the markers of earlier calls.
      if (all[i].rfind("{\"mark\"", 0) != 0) out.push_back(all[i]);
    }
    return out;
  }
  int marks = 0;
  // Frames received after the first n, markers left out.
  Texts frames_after(size_t n) {
    auto f = server->frames();
    Texts out;
    for (size_t i = n; i < f.size(); i++)
      if (f[i].rfind("{\"mark\"", 0) != 0) out.push_back(f[i]);
    return out;
  }
  bool has_collection(const std::string& name) {
    auto names = live.list_collection_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  }
  // The opening's two futures messages.
  Texts futures_messages() {
    // The four nearest NSE futures lead, then the later months index by index. The order is part
    // of the expectation.
    Tokens nfo{h->NFToken, h->BNToken, h->FNToken, h->MNToken};
    for (auto t : {h->NFToken_next, h->NFToken_next2, h->BNToken_next, h->BNToken_next2, h->FNToken_next,
                   h->FNToken_next2, h->MNToken_next, h->MNToken_next2})
      if (t) nfo.push_back(*t);
    // Only later months here, BANKEX before SENSEX; the nearest BSE futures arrive with the BseFO
    // segment message instead.
    Tokens bfo;
    for (auto t : {h->BKToken_next, h->BKToken_next2, h->SSToken_next, h->SSToken_next2})
      if (t) bfo.push_back(*t);
    return {msg("NseFO", nfo), msg("BseFO", bfo)};
  }
};

// Builds a script row that is taken as it stands: not deleted, unexpired, and with the expiry
// under both spellings of the field.
core::Document script(const char* id, core::Value token, const char* exchange, const char* expiry = kLater) {
  core::Document d{{"_id", id}, {"Token", std::move(token)}};
  if (exchange) d.append("Exchange", exchange);
  d.append("Expiry Date", expiry);
  d.append("ExpiryDate", expiry);
  d.append("DeleteSignal", false);
  return d;
}

}  // namespace

TEST_F(Feed, OpeningSendsTheFuturesThenOneMessagePerSegmentAndAgainAfterAClose) {
  // A pattern script on the GOLD future: the MCX list carries it twice, as the vendor is sent it.
  db.collection("PatternScriptDetail").insert_one(script("p1", int32_t{440001}, "MCX"));
  LogCapture logs;
  run(logs);
  // Two futures messages, then one per segment that has tokens. There is no NSE cash message, as
  // nothing here asks for one, and the nearest NSE futures appear in both groups.
  const Texts want = [&] {
    Texts w = futures_messages();
    w.push_back(msg("NseFO", {35001, 35011, 35021, 35031}));
    w.push_back(msg("MCX", {440001, 440001}));
    w.push_back(msg("BseFO", {1120001, 1120011}));
    return w;
  }();
  // The one place where the whole message text is spelled out, so a change in spacing or key order
  // shows up here.
  EXPECT_EQ(want[0], R"({"a": "full", "x": "NseFO", "v": [35001, 35011, 35021, 35031, 35002, 35003, 35012, 35013, )"
                     R"(35022, 35023, 35032, 35033]})");
  EXPECT_EQ(frames(), want);
  EXPECT_EQ(logs.count("info Subscribed to 4 FNO tokens"), 1u);
  EXPECT_EQ(logs.count("info Subscribed to 2 MCX tokens"), 1u);
  EXPECT_EQ(logs.count("info Subscribed to 2 BFO tokens"), 1u);
  EXPECT_FALSE(logs.contains("NSE tokens"));
  // 440001 has a view because of the script. The SENSEX and BANKEX futures are subscribed too, yet
  // get none.
  EXPECT_TRUE(logs.contains("info Created View: ['35001', '35011', '35021', '35031', '440001']"));
  EXPECT_TRUE(has_collection("1M_440001"));

  // A window's strike is forgotten at the next opening: the vendor forgot the window.
  h->PrevNFATM = 24000;
  // Both strikes are set by hand, so finding kNoAtm later proves that the reopening cleared them.
  h->PrevBKATM = 58000;
  server->close_all(4001, "maintenance");
  ASSERT_TRUE(wait([&] { return logs.count("Initial subscription sent") == 2; })) << logs.text();
  sent_since(0);
  // The second opening must repeat the first frame by frame, with nothing left out as already
  // asked for.
  Texts twice = want;
  twice.insert(twice.end(), want.begin(), want.end());
  EXPECT_EQ(frames(), twice);
  EXPECT_EQ(h->PrevNFATM.load(), OptimizedWebSocketHandler::kNoAtm);
  EXPECT_EQ(h->PrevBKATM.load(), OptimizedWebSocketHandler::kNoAtm);
}

// A read error while the initial set is built must not leave a half-subscribed connection open:
// the handler closes it and the next connection builds the set from the start.
TEST_F(Feed, AFailedInitialSetClosesTheConnectionAndTheNextOneBuildsIt) {
  // Token 2885 can only come from this collection, so seeing it subscribed at the end proves that
  // the second read succeeded.
  db.collection("PatternScriptDetail").insert_one(script("p1", int32_t{2885}, "NSE"));
  // The first read of the scripts fails: that connection would otherwise carry the futures alone.
  client.database("admin").run_command(
      core::Document{{"configureFailPoint", "failCommand"},
                     {"mode", core::Document{{"times", int32_t{1}}}},
                     {"data", core::Document{{"failCommands", core::Array{core::Value("find")}},
                                             {"namespace", "trade.PatternScriptDetail"},
                                             {"errorCode", int32_t{2}}}}});
  LogCapture logs;
  make();
  run(logs);
  // One connection for the failed set and one for the good one. run() has already seen the success
  // line exactly once.
  EXPECT_EQ(server->handshakes(), 2u);
  EXPECT_TRUE(logs.contains("warning Closing the connection: its initial subscription failed")) << logs.text();
  EXPECT_TRUE(logs.contains("error WebSocket error: ")) << logs.text();
  EXPECT_TRUE(server->subscribed().count(2885));
}

TEST_F(Feed, OpeningLeavesOutFuturesTheMastersLack) {
  third_future = false;  // every index lists two futures: each _next2 is unset
  LogCapture logs;
  run(logs);
  ASSERT_FALSE(h->NFToken_next2);
  auto sent = frames();
  // Two futures messages and the NseFO, MCX and BseFO segment messages.
  ASSERT_EQ(sent.size(), 5u);
  // The four nearest, then one later month per index: the unset third month leaves no gap or zero
  // in the list.
  EXPECT_EQ(sent[0], msg("NseFO", {35001, 35011, 35021, 35031, 35002, 35012, 35022, 35032}));
  EXPECT_EQ(sent[1], msg("BseFO", {1120012, 1120002}));
  EXPECT_FALSE(logs.contains("error"));
}

// Calls the build directly, without a connection, and checks which rows of each collection count,
// the segment they land in and their order. Rows that must be dropped sit between good ones, so
// one bad row is shown not to stop the rest.
TEST_F(Feed, ScriptTokensFromSixCollections) {
  make();
  auto pattern = db.collection("PatternScriptDetail");
  // The nearest NSE futures enter TokenList first, so this token is a repeat and is not added to
  // FNO_Tokens again.
  pattern.insert_one(script("p1", int32_t{35001}, "NFO"));  // the NIFTY future: already listed
  pattern.insert_one(script("p2", int32_t{2885}, "NSE"));
  // GOLD's future opens MCX_Tokens without entering TokenList, so the script's token counts as new
  // and the list holds it twice.
  pattern.insert_one(script("p3", int64_t{440001}, "MCX"));             // GOLD's future again
  pattern.insert_one(script("p4", "abc", "NSE"));                       // skipped, the rest goes on
  // 777 still enters TokenList and gets its views, but no segment list takes it.
  pattern.insert_one(script("p5", int32_t{777}, "CDS"));                // no segment of this feed
  pattern.insert_one(script("p6", int32_t{999}, "NSE", "2026-12-28"));  // expires today
  core::Document undeleted = script("p7", int32_t{998}, "NSE");
  // A row without the DeleteSignal field is not taken: 998 appears in none of the lists below.
  undeleted.erase("DeleteSignal");
  pattern.insert_one(undeleted);
  // As with GOLD, the future was not in TokenList, so 1120001 stands in BFO_Tokens a second time.
  pattern.insert_one(script("p8", int32_t{1120001}, "BFO"));  // SENSEX's future again
  pattern.insert_one(
      core::Document{{"_id", "p9"}, {"Exchange", "NSE"}, {"Expiry Date", kLater}, {"DeleteSignal", false}});
  // TokenList holds text, so 35001 as a number and as a string are the same entry.
  pattern.insert_one(script("p10", "35001", "NFO"));  // the same digits as text

  // A null target or main leaves the field out altogether, to build incomplete rows.
  auto option = [](const char* id, core::Value stg, const char* target, const char* main) {
    core::Document d{{"_id", id}, {"STG", std::move(stg)}};
    if (target) d.append("Targettype", target);
    if (main) d.append("MainSymbol", main);
    d.append("Expirydate", kLater);
    d.append("DeleteSignal", false);
    return d;
  };
  auto options = db.collection("OptionScriptDetail");
  // STG and Targettype name the report to read: "Leg vice" leads to Alpha_LWTradeReport and
  // "Future" to Beta_FWTradeReport. MainSymbol decides the segment of its legs.
  core::Document first = option("o1", "Alpha", "Leg vice", "NIFTY");
  first.append("Extra", 1);  // a column the others lack no longer drops them
  options.insert_one(first);
  // The legs 40010 and 40011 end up in FNO_Tokens, by o1's NIFTY, and not in BFO_Tokens by this
  // row's SENSEX.
  options.insert_one(option("o2", "Alpha", "Leg vice", "SENSEX"));  // shares o1's trade report
  options.insert_one(option("o3", "Beta", "Future", "BANKEX"));
  // A report with an open leg is stored under this name further down, so its token 1 would show if
  // the name were used.
  options.insert_one(option("o4", "x$y", "Future", "NIFTY"));  // not a plain name
  options.insert_one(option("o5", "Gamma", nullptr, "NIFTY"));
  auto leg = [](const char* id, core::Value token, const char* trade, bool deleted) {
    return core::Document{{"_id", id}, {"Token", std::move(token)}, {"Trade", trade}, {"DeleteSignal", deleted}};
  };
  auto alpha = db.collection("Alpha_LWTradeReport");
  // Only legs that are open and not deleted count, as number or as text: 40010 and 40011 are
  // expected, 40012 is closed and 40013 deleted.
  alpha.insert_one(leg("l1", int32_t{40010}, "Open", false));
  alpha.insert_one(leg("l2", "40011", "Open", false));
  alpha.insert_one(leg("l3", int32_t{40012}, "Close", false));
  alpha.insert_one(leg("l4", int32_t{40013}, "Open", true));
  db.collection("Beta_FWTradeReport").insert_one(leg("b1", int32_t{1130005}, "Open", false));
  db.collection("x$y_FWTradeReport").insert_one(leg("x1", int32_t{1}, "Open", false));

  // A row without an Exchange goes to NSE (1594). The CDS token 555 is listed and viewed without a
  // segment, and the MCX token 226 is expected in no list.
  auto available = db.collection("AvailableScript");
  available.insert_one(core::Document{{"_id", "a1"}, {"Token", 3045}, {"Exchange", "NSE"}, {"DeleteSignal", false}});
  available.insert_one(core::Document{{"_id", "a2"}, {"Token", 43650}, {"Exchange", "NFO"}, {"DeleteSignal", false}});
  available.insert_one(core::Document{{"_id", "a3"}, {"Token", 1594}, {"DeleteSignal", false}});
  available.insert_one(core::Document{{"_id", "a4"}, {"Token", 555}, {"Exchange", "CDS"}, {"DeleteSignal", false}});
  available.insert_one(core::Document{{"_id", "a5"}, {"Token", 226}, {"Exchange", "MCX"}, {"DeleteSignal", false}});

  auto scalping = db.collection("NewScalpingScriptDetail");
  // 43650 came in through AvailableScript already, so it stays single in FNO_Tokens.
  scalping.insert_one(script("s1", int32_t{43650}, "NFO"));
  scalping.insert_one(script("s2", int32_t{44000}, "NFO"));
  scalping.insert_one(script("s3", "45000", "BFO"));

  // Open Golden positions keep their contracts priced: NFO or else BFO, as the Golden views pick.
  auto golden = db.collection("MomentumPicker_TradeReport");
  auto trade = [](const char* id, const char* token, const char* exchange, const char* state) {
    return core::Document{
        {"_id", id}, {"Exchange", exchange}, {"Token", token}, {"Trade", state}, {"DeleteSignal", false}};
  };
  golden.insert_one(trade("g1", "46000", "NFO", "Open"));
  golden.insert_one(trade("g2", "1130100", "BFO", "Open"));
  golden.insert_one(trade("g3", "46001", "NFO", "Close"));

  LogCapture logs;
  SegmentLists lists = h->build_initial_subscriptions();
  // The order shows the path of the build: futures, then the option legs 40010 and 40011, then
  // 43650, 44000 and 46000 from the three collections after them.
  EXPECT_EQ(lists.FNO_Tokens, (Tokens{35001, 35011, 35021, 35031, 40010, 40011, 43650, 44000, 46000}));
  EXPECT_EQ(lists.NSE_Tokens, (Tokens{2885, 3045, 1594}));
  EXPECT_EQ(lists.MCX_Tokens, (Tokens{440001, 440001}));
  EXPECT_EQ(lists.BFO_Tokens, (Tokens{1120001, 1120011, 1120001, 1130005, 45000, 1130100}));
  // One list across all segments, in order of first appearance. Each token stands once, even those
  // that a segment list holds twice.
  const Texts tokens{"35001",   "35011", "35021", "35031", "2885", "440001", "777",   "1120001", "40010",  "40011",
                     "1130005", "3045",  "43650", "1594",  "555",  "44000",  "45000", "46000",   "1130100"};
  EXPECT_EQ(token_list(), tokens);
  EXPECT_EQ(view_token_list(), tokens);
  EXPECT_TRUE(logs.contains("PatternScriptDetail: _id 'p4'")) << logs.text();
  EXPECT_TRUE(logs.contains("PatternScriptDetail without Token: _id 'p9'")) << logs.text();
  EXPECT_TRUE(logs.contains("STG is not a plain name: _id 'o4'")) << logs.text();
  EXPECT_TRUE(logs.contains("without STG, Targettype or MainSymbol: _id 'o5'")) << logs.text();
  // A sample from different sources, the segmentless 777 among them: each has its tick collection
  // and its 1M_ candle view.
  for (const char* t : {"2885", "777", "40010", "45000"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(has_collection(t));
    EXPECT_TRUE(has_collection(std::string("1M_") + t));
  }

  // A second build starts both lists anew and finds the same tokens.
  EXPECT_TRUE(h->add_token("40100", false));  // as a strike window appends
  EXPECT_EQ(view_token_list(), tokens);
  SegmentLists again = h->build_initial_subscriptions();
  EXPECT_EQ(again.FNO_Tokens, lists.FNO_Tokens);
  EXPECT_EQ(token_list(), tokens);
}

// Feeds ticks straight into the trigger check and reads the queue after each one. No thread is
// started, so nothing else takes the requests.
TEST_F(Feed, TriggersQueueAWindowPerIndexOnItsNearestFuture) {
  make();
  // The token is narrowed to int32, since the check accepts an integer Token only; the prices go
  // in as doubles.
  auto tick = [](int64_t token, double ltp, double bid = 0, double ask = 0) {
    return core::Document{
        {"Token", static_cast<int32_t>(token)}, {"LTP", ltp}, {"BuyDepths", bid}, {"SellDepths", ask}};
  };
  // An empty queued means that the tick must ask for nothing.
  struct Case {
    TimePoint t;
    core::Document tick;
    std::optional<std::pair<std::string, int64_t>> queued;
  };
  const TimePoint open = india(2026, 12, 28, 9, 14, 57);
  // Lets BANKNIFTY begin with a known strike, so its first tick is judged by the move: 48200 is
  // 200 away and quiet, 47700 is exactly 300 below and asks.
  h->PrevBNATM = 48000;
  // The rows depend on each other, because a request moves the remembered strike for those after
  // it. NIFTY goes from 24550 to 24850 and back to 24550, each a move of exactly 300. In the last
  // BANKEX row bid and ask of 1 must be ignored: their midpoint would round to strike 0 and ask
  // for a window.
  const std::vector<Case> cases{
      {india(2026, 12, 28, 9, 14, 56, 999999), tick(35001, 24574.99), std::nullopt},
      {india(2027, 1, 3, 10, 0, 0), tick(35001, 24574.99), std::nullopt},  // Sunday
      {open, tick(35001, 0), std::nullopt},
      {open, tick(35001, 24574.99), std::pair<std::string, int64_t>{"NIFTY", 24550}},
      {open, tick(35001, 24790.0), std::nullopt},  // 250 points
      {india(2026, 12, 28, 15, 30, 0), tick(35001, 24850.0), std::pair<std::string, int64_t>{"NIFTY", 24850}},
      {india(2026, 12, 28, 15, 30, 0, 1), tick(35001, 30000.0), std::nullopt},
      {india(2027, 1, 2, 12, 0, 0), tick(35001, 24540.0), std::pair<std::string, int64_t>{"NIFTY", 24550}},  // Saturday
      {open, tick(35002, 30000.0), std::nullopt},  // the next-month future
      {open, tick(2885, 30000.0), std::nullopt},
      {open, tick(35031, 12937.5), std::pair<std::string, int64_t>{"MIDCPNIFTY", 12950}},
      {open, tick(35011, 48200.0), std::nullopt},
      {open, tick(35011, 47700.0), std::pair<std::string, int64_t>{"BANKNIFTY", 47700}},
      {open, tick(1120011, 0, 55010.5, 0), std::nullopt},
      {open, tick(1120011, 0, 55010.5, 55030.5), std::pair<std::string, int64_t>{"BANKEX", 55000}},
      {open, tick(1120011, 55150.0, 1, 1), std::nullopt},
      {open, tick(1120001, 80000.0), std::pair<std::string, int64_t>{"SENSEX", 80000}},
      {open, tick(35021, 23500.0), std::pair<std::string, int64_t>{"FINNIFTY", 23500}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    clock.set(cases[i].t);
    h->check_subscription_triggers(cases[i].tick);
    // No waiting is needed, since the check puts its request before it returns.
    auto got = h->subscription_queue.get_for(0s);
    if (!cases[i].queued) {
      EXPECT_FALSE(got) << got->type << " " << got->atm;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, cases[i].queued->first);
    EXPECT_EQ(got->atm, cases[i].queued->second);
    EXPECT_FALSE(h->subscription_queue.get_for(0s));  // one request per move
  }
  // Left by the Saturday row, the last one that moved NIFTY; the later ticks of other tokens did
  // not touch it.
  EXPECT_EQ(h->PrevNFATM.load(), 24550);
  // A switched-off index asks for nothing; a tick without a token is refused.
  clock.set(open);
  // 26000 is 1450 points from the remembered 24550, so only the switch can keep the queue empty.
  h->NFSub = false;
  h->check_subscription_triggers(tick(35001, 26000.0));
  EXPECT_FALSE(h->subscription_queue.get_for(0s));
  EXPECT_ANY_THROW(h->check_subscription_triggers(core::Document{{"LTP", 1.0}}));
}

// Follows NIFTY windows through a first request, a repeat, an overlap, a lost connection and a
// reconnect, counting the tokens sent each time.
TEST_F(Feed, StrikeWindowsSendOnlyTheStrikesNotAskedForYet) {
  // NIFTY's 24000 CE of the first expiry is a strategy's: the window leaves it out.
  db.collection("AvailableScript")
      .insert_one(core::Document{{"Token", 40060}, {"Exchange", "NFO"}, {"DeleteSignal", false}});
  LogCapture logs;
  run(logs);
  ASSERT_EQ(h->ExpN.size(), 4u);
  // Works out the expected tokens from the master by strike alone, without looking at expiries, so
  // equality also shows that the window covers all the expiries listed there. The strike is read
  // only after the option type has matched.
  auto window_tokens = [&](const ContractTable& master, const char* symbol, double lo, double hi) {
    std::set<int64_t> out;
    for (const auto& row : master)
      if (row.symbol == symbol && (row.option_type == "CE" || row.option_type == "PE") && *row.strike >= lo &&
          *row.strike <= hi)
        out.insert(*row.token);
    return out;
  };
  auto tokens_of = [](const std::string& frame) {
    auto v = nlohmann::json::parse(frame)["v"];
    return std::vector<int64_t>(v.begin(), v.end());
  };
  // Taken before the call, so that sent_since returns this window's frames and not the opening's.
  size_t n = server->frames().size();
  h->subscribe_nifty_strikes(24000);
  auto sent = sent_since(n);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 30), R"({"a": "full", "x": "NseFO", "v)");
  auto first = tokens_of(sent[0]);
  EXPECT_EQ(first.size(), 83u);  // 21 strikes, CE and PE, two expiries; one a strategy's
  std::set<int64_t> want = window_tokens(h->nfodata, "NIFTY", 23500, 24500);
  // 40060 entered TokenList at the opening, so add_token refuses it and the window must lack it.
  want.erase(40060);
  EXPECT_EQ(std::set<int64_t>(first.begin(), first.end()), want);

  n = server->frames().size();
  h->subscribe_nifty_strikes(24000);  // the same window again
  // Covers 23800 to 24800, of which everything up to 24500 was asked for before. The six strikes
  // from 24550 to 24800, CE and PE in two expiries, make the 24 new tokens. The repeat above adds
  // no frame at all.
  h->subscribe_nifty_strikes(24300);
  sent = sent_since(n);
  ASSERT_EQ(sent.size(), 1u);
  auto second = tokens_of(sent[0]);
  EXPECT_EQ(std::set<int64_t>(second.begin(), second.end()), window_tokens(h->nfodata, "NIFTY", 24550, 24800));
  EXPECT_EQ(second.size(), 24u);

  n = server->frames().size();
  h->subscribe_sensex_strikes(80000);
  sent = sent_since(n);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 30), R"({"a": "full", "x": "BseFO", "v)");
  // 11 strikes, 79500 to 80500 in steps of 100, times CE and PE, times two expiries.
  EXPECT_EQ(tokens_of(sent[0]).size(), 44u);
  // The four nearest NSE futures and the strategy's 40060.
  EXPECT_EQ(view_token_list().size(), 5u);  // windows get no candle view

  // With the connection gone the send fails: the strike is forgotten and so are the tokens, so the
  // next futures tick asks again.
  server->set_ws_refusing(true);
  server->drop_all();
  ASSERT_TRUE(wait([&] { return !h->ws() || !h->ws()->is_open(); }));
  // Set as a trigger would have left it, so that the reset to kNoAtm can be seen.
  h->PrevNFATM = 24600;
  EXPECT_ANY_THROW(h->subscribe_nifty_strikes(24600));
  EXPECT_EQ(h->PrevNFATM.load(), OptimizedWebSocketHandler::kNoAtm);
  // 25100 is the top strike of the failed window and was in no earlier window, so its absence
  // shows that the failed send was undone.
  const std::string far_strike = std::to_string(*window_tokens(h->nfodata, "NIFTY", 25100, 25100).begin());
  auto list = token_list();
  EXPECT_EQ(std::find(list.begin(), list.end(), far_strike), list.end());

  server->set_ws_refusing(false);
  ASSERT_TRUE(wait([&] { return logs.count("Initial subscription sent") == 2; })) << logs.text();
  sent_since(0);
  n = server->frames().size();
  h->subscribe_nifty_strikes(24000);  // a new connection: the whole window again
  sent = sent_since(n);
  ASSERT_EQ(sent.size(), 1u);
  // 83 again and not fewer: the new opening rebuilt TokenList, so the earlier windows no longer
  // hold anything back.
  EXPECT_EQ(tokens_of(sent[0]).size(), 83u);
}

// Covers the direct call, then requests left as Redis keys, then a request that arrives while the
// connection is down.
TEST_F(Feed, RedisRequestsAreSentOnceWithTheirViewsAndKeptWhileDisconnected) {
  LogCapture logs;
  run(logs);
  // Grouped per exchange in the order of first appearance; an exchange without a segment is dropped.
  size_t n = server->frames().size();
  // Two NFO entries with a BFO one between them still make a single NseFO message, which goes
  // first because NFO appeared first.
  h->subscribe_new_tokens({{"NFO", 43650}, {"BFO", 1130}, {"NFO", 43651}, {"CDS", 555}});
  EXPECT_EQ(sent_since(n), (Texts{msg("NseFO", {43650, 43651}), msg("BseFO", {1130})}));

  n = server->frames().size();
  for (const char* key : {"AST_NFO_43660", "AST_BFO_1140", "AST_NFO_43661", "AST_CDS_555", "AST_NFO_12a"})
    redis.set(key, "True");
  // All the keys must be gone, the unusable ones included, and both messages must have arrived.
  ASSERT_TRUE(wait([&] { return redis.keys("AST_*").empty() && frames_after(n).size() >= 2; })) << logs.text();
  // Waited for separately, as the view may be made after the frame was sent.
  ASSERT_TRUE(wait([&] { return has_collection("1M_43661"); }));
  auto sent = sent_since(n);
  // Redis promises no order for matching keys. Sorting puts BseFO before NseFO, and the two NFO
  // tokens may come either way round.
  std::sort(sent.begin(), sent.end());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], msg("BseFO", {1140}));
  EXPECT_TRUE(sent[1] == msg("NseFO", {43660, 43661}) || sent[1] == msg("NseFO", {43661, 43660})) << sent[1];
  for (const char* key : {"AST_NFO_43660", "AST_BFO_1140", "AST_NFO_43661", "AST_CDS_555"})
    EXPECT_EQ(logs.count(std::string("info Processing new script: ") + key), 1u) << key;
  EXPECT_EQ(logs.count("AST_NFO_12a"), 1u);  // dropped and logged alone
  EXPECT_FALSE(has_collection("1M_555"));
  // Requested tokens stay out of TokenList, the list of scripts, futures and windows.
  auto list = token_list();
  EXPECT_EQ(std::find(list.begin(), list.end(), "43660"), list.end());

  // No connection: the request waits for the next look-up after the reconnect, and goes out once.
  server->set_ws_refusing(true);
  server->drop_all();
  ASSERT_TRUE(wait([&] { return !h->ws() || !h->ws()->is_open(); }));
  redis.set("AST_NFO_60001", "True");
  ASSERT_TRUE(wait([&] { return logs.contains("error Error in subscription processor"); })) << logs.text();
  // The key is already used up although the send failed, so from here on the handler alone keeps
  // the request.
  EXPECT_TRUE(redis.keys("AST_*").empty());
  server->set_ws_refusing(false);
  const std::string want = msg("NseFO", {60001});
  ASSERT_TRUE(wait([&] {
    auto f = server->frames();
    return std::count(f.begin(), f.end(), want) == 1;
  })) << logs.text();
  // Real time, long enough for the processor to look again; a request still kept after its send
  // would show as a second frame.
  std::this_thread::sleep_for(1500ms);  // a second look-up must not send it again
  auto f = server->frames();
  EXPECT_EQ(std::count(f.begin(), f.end(), want), 1);
}

TEST_F(Feed, RequestsOfEarlierConnectionsAreSubscribedAgainAtEveryOpening) {
  LogCapture logs;
  run(logs);
  redis.set("AST_NFO_43660", "True");
  redis.set("AST_BFO_1140", "True");
  // True once the server has a subscription for both requested tokens.
  auto both = [&] {
    auto subs = server->subscribed();
    return subs.count(43660) && subs.count(1140);
  };
  ASSERT_TRUE(wait(both)) << logs.text();
  // The vendor forgets them with the connection; the next opening asks again.
  server->drop_all();
  // Waits for the second session first, so the check after it is made with the handler connected
  // again.
  ASSERT_TRUE(wait([&] { return server->handshakes() == 2 && server->open_sessions() == 1; })) << logs.text();
  EXPECT_TRUE(wait(both)) << logs.text();
  // The subscription set alone does not say which step asked; this line shows that the opening
  // did, for both tokens.
  EXPECT_TRUE(logs.contains("info Subscribed again to 2 requested tokens")) << logs.text();
}

// The first message of any text sends the segment lists once. After that only an empty message
// does, and only within the hours and not on a Sunday.
TEST_F(Feed, ControlMessagesSubscribeOnceThenOnlyWhenEmpty) {
  LogCapture logs;
  run(logs);
  // No futures messages here, unlike the opening, and 440001 stands once since no script adds it
  // again.
  const Texts full{msg("NseFO", {35001, 35011, 35021, 35031}), msg("MCX", {440001}), msg("BseFO", {1120001, 1120011})};
  struct Case {
    TimePoint t;
    const char* message;
    bool sends;
  };
  const TimePoint monday = india(2026, 12, 28, 10, 0, 0);
  // The cases run in order on one handler: the same text sends the first time and not the second,
  // and a single space is not empty. The hours are inclusive at both ends, from 8:59:57 to
  // 23:59:00, with one second outside tried on each side.
  for (const Case& c :
       {Case{monday, "{\"t\": \"ck\"}", true}, Case{monday, "{\"t\": \"ck\"}", false}, Case{monday, " ", false},
        Case{monday, "", true}, Case{india(2027, 1, 3, 10, 0, 0), "", false},  // Sunday
        Case{india(2027, 1, 2, 10, 0, 0), "", true},                           // Saturday
        Case{india(2026, 12, 28, 8, 59, 56), "", false}, Case{india(2026, 12, 28, 8, 59, 57), "", true},
        Case{india(2026, 12, 28, 23, 59, 0), "", true}, Case{india(2026, 12, 28, 23, 59, 1), "", false}}) {
    SCOPED_TRACE(core::clock::datetime_text(core::clock::to_india(c.t)) + " '" + c.message + "'");
    clock.set(c.t);
    size_t n = server->frames().size();
    size_t lines = logs.count("Subscribed to ");
    h->handle_control_message(c.message);
    // Holds after the messages that send nothing as well: once set, the flag is not cleared by a
    // refused message.
    EXPECT_TRUE(h->initial_subscription_done.load());
    EXPECT_EQ(sent_since(n), c.sends ? full : Texts{});
    // Three lines per sending, for FNO, MCX and BFO; the empty NSE list logs nothing.
    EXPECT_EQ(logs.count("Subscribed to "), lines + (c.sends ? 3 : 0));
  }
  EXPECT_FALSE(logs.contains("NSE tokens"));
  EXPECT_FALSE(logs.contains("error"));
}

// The flag is set even though the send fails, so a second message with text tries nothing and the
// error count stays at 1. The error is logged and does not reach the caller.
TEST_F(Feed, ControlMessageWithoutAConnectionLogsItsError) {
  make();
  LogCapture logs;
  h->handle_control_message("hello");
  EXPECT_TRUE(h->initial_subscription_done.load());
  EXPECT_EQ(logs.count("error Error handling control message: WebSocket is not connected"), 1u) << logs.text();
  h->handle_control_message("hello again");
  EXPECT_EQ(logs.count("Error handling control message"), 1u);
}

TEST_F(Feed, CandleViewsOverTheTickCollections) {
  make();
  LogCapture logs;
  // The empty name is skipped and the repeated one is made once, hence exactly two log lines.
  h->create_view({"", "501", "501"});
  EXPECT_EQ(logs.lines(), (Texts{"info Created base collection: 501", "info Created view: 1M_501"}));
  // India wall times stored as they read, without a zone.
  auto at = [](int h, int m, int s, int ms) {
    return core::DateTime{
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (core::clock::from_india(2026, 12, 28, h, m, s) + std::chrono::hours(5) + std::chrono::minutes(30))
                .time_since_epoch())
            .count() +
        ms};
  };
  auto tick = [&](core::DateTime t, core::Value ltp, int32_t volume) {
    return core::Document{{"_id", t}, {"LTP", std::move(ltp)}, {"Volume", volume}};
  };
  // 9:15:30 is inserted before 9:15:00, yet the open must be 100.0, so the view has to order ticks
  // by time. 9:15:59.999 still belongs to 9:15, and 9:16:10 has an int32 price among the doubles.
  live.collection("501").insert_many({tick(at(9, 15, 30, 0), 101.5, 1200), tick(at(9, 15, 0, 0), 100.0, 1000),
                                      tick(at(9, 15, 59, 999), 99.0, 1500), tick(at(9, 16, 0, 0), 102.0, 2000),
                                      tick(at(9, 16, 10, 0), int32_t{103}, 1900), tick(at(9, 17, 0, 0), 104.0, 2100)});
  auto candles = live.collection("1M_501").find();
  // find() is given no sort, so the candles are put in order of their minute text before they are
  // compared by position.
  std::sort(candles.begin(), candles.end(),
            [](const auto& a, const auto& b) { return a.at("_id").as_string() < b.at("_id").as_string(); });
  ASSERT_EQ(candles.size(), 3u);
  auto candle = [](const char* minute, double o, double c, double hi, double lo, double vol) {
    return core::Document{{"_id", minute}, {"open", o}, {"close", c}, {"high", hi}, {"low", lo}, {"volume", vol}};
  };
  // Volume is the minute's last reading less its first, as the ticks carry a running total: 1500 -
  // 1000 = 500. In the next minute 1900 - 2000 gives -100, which is kept and not cut to zero.
  EXPECT_EQ(candles[0], candle("2026-12-28 09:15", 100.0, 99.0, 101.5, 99.0, 500.0));
  EXPECT_EQ(candles[1], candle("2026-12-28 09:16", 102.0, 103.0, 103.0, 102.0, -100.0));  // volume fell
  EXPECT_EQ(candles[2], candle("2026-12-28 09:17", 104.0, 104.0, 104.0, 104.0, 0.0));     // one tick

  // An existing collection gets only its view; the other feed's ticks get none of ours.
  live.create_collection("701", core::Document{{"timeseries", core::Document{{"timeField", "_id"}}}});
  live.create_collection("601", core::Document{{"timeseries", core::Document{{"timeField", "timestamp"}}}});
  LogCapture second;
  h->create_view({"501", "701", "601"});
  // One line for 701 and one for 601. 501 has its collection and view already and is passed over
  // in silence.
  EXPECT_EQ(second.lines().size(), 2u) << second.text();
  EXPECT_TRUE(second.contains("info Created view: 1M_701"));
  EXPECT_TRUE(second.contains("warning Left 601 alone"));
  EXPECT_FALSE(has_collection("1M_601"));
}
