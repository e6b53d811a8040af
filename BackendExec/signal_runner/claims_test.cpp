/*
 * Runs the claim functions against the fixture's database, where a claim is a row in
 * processed_charting_signals identified by user, key and action. A caller that loses gets false or
 * an empty result at once, so the tests check both that answer and the row left behind. They
 * follow a claim from PROCESSING to completion or release, race threads for one key, and check
 * that a store already holding duplicates is refused.
 */
#include <atomic>
#include <thread>

#include "BackendExec/signal_runner/testing/runner_fixture.h"

namespace signal_test {
namespace {

using signal_runner::acquire_claim;
using signal_runner::claim_client_signal;

TEST_F(PaperTest, ClaimTable) {
  EXPECT_TRUE(claim_client_signal(db_, Value("asha"), Value("k1"), Value("ENTRY")));
  auto first = claims(Document{{"unique_key", "k1"}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("status"), Value("PROCESSING"));
  EXPECT_TRUE(first[0].at("created_at").is_string());
  EXPECT_TRUE(first[0].at("trade_id").is_object_id());
  EXPECT_TRUE(first[0].at("record_id").is_object_id());
  struct Case {
    const char* what;
    Value user, key, action;
    bool won;
  } cases[] = {
      {"same key again", Value("asha"), Value("k1"), Value("ENTRY"), false},
      {"same key, other user", Value("ravi"), Value("k1"), Value("ENTRY"), true},
      {"same key, other action", Value("asha"), Value("k1"), Value("CLOSE"), true},
      {"default action is ENTRY", Value("asha"), Value("k1"), Value("ENTRY"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(claim_client_signal(db_, c.user, c.key, c.action), c.won);
  }
  EXPECT_FALSE(claim_client_signal(db_, Value("asha"), Value("k1")));
  // The key has to be text: an ObjectId throws, although its hex form serves as a key in other
  // tests.
  EXPECT_THROW(claim_client_signal(db_, Value("asha"), Value(kSignal)), std::invalid_argument);
  EXPECT_THROW(claim_client_signal(db_, Value(), Value("k2")), std::invalid_argument);
  // The three rows are asha/k1/ENTRY, ravi/k1/ENTRY and asha/k1/CLOSE; lost claims and calls that
  // threw added none.
  EXPECT_EQ(count("processed_charting_signals"), 3);
  auto c = acquire_claim(db_, "asha", "k3", "ENTRY");
  ASSERT_TRUE(c);
  signal_runner::complete_claim(db_, *c, "done");
  // Completing a claim does not free its key, so a finished signal cannot be run again.
  EXPECT_FALSE(claim_client_signal(db_, Value("asha"), Value("k3")));
  EXPECT_EQ(claims(Document{{"unique_key", "k3"}})[0].at("status"), Value("COMPLETED"));
}

TEST_F(PaperTest, EightSimultaneousClaimsOfOneKeyGiveOneWinner) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> won{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        if (acquire_claim(db_, "asha", "race" + std::to_string(round), "ENTRY")) ++won;
      });
    // The threads spin until this flag is set, so thread start-up time does not spread the
    // attempts out.
    go = true;
    for (auto& t : ts) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(count("processed_charting_signals", Document{{"unique_key", "race" + std::to_string(round)}}), 1);
  }
}

TEST_F(PaperTest, ReleasedClaimIsTakenAgainOnlyAfterItsPause) {
  auto c = acquire_claim(db_, "asha", "t1", "CLOSE");
  ASSERT_TRUE(c);
  signal_runner::release_claim(db_, *c, "refused");
  EXPECT_FALSE(acquire_claim(db_, "asha", "t1", "CLOSE"));
  // Moves the test clock past the pause that release_claim applies when no length is passed.
  clock_.advance(std::chrono::seconds(61));
  auto again = acquire_claim(db_, "asha", "t1", "CLOSE");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->trade_id, c->trade_id);    // the trade keeps its identity
  EXPECT_NE(again->record_id, c->record_id);  // a new attempt, a new event record
  EXPECT_FALSE(acquire_claim(db_, "asha", "t1", "CLOSE"));
}

TEST_F(PaperTest, DuplicatedClaimsOnAnOldStoreStopTheStart) {
  // Dropping the collection drops its indexes too, which lets the two equal rows in.
  coll("processed_charting_signals").drop();
  Document dup{{"username", "asha"}, {"unique_key", "old"}, {"action", "ENTRY"}, {"status", "PROCESSING"}};
  coll("processed_charting_signals").insert_one(dup);
  coll("processed_charting_signals").insert_one(dup);
  EXPECT_THROW(signal_runner::prepare_store(db_), signal_runner::StoreNotReady);
}

}  // namespace
}  // namespace signal_test
