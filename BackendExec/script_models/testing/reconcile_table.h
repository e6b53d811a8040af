#pragma once
// An engine's reconciliation table as gtest tests (reconcile.h runs them):
//
//   using Reconcile = reconcile::Table<ScalpEngine>;  // or a class deriving from it
//   RECONCILE_TABLE(Reconcile, AllModes, TheBookEqualsTheBrokersPosition, all_cases(), regressions())
//
// registers <Cases>/ReconcileSweep.<Check>/<case name>, one test per case (each over
// Harness::seeds(), so RECONCILE_SEEDS and RECONCILE_SEED apply), and Reconcile.RegressionSeeds
// over the seeds that once failed. Every run builds a fresh engine E(db, redis) on the world's
// trade database; a table that starts at another time, or runs with other harness options,
// derives from Table<E> and overrides start() or options().
#include <gtest/gtest.h>

#include <cstdint>

#include "BackendExec/script_models/testing/broker_world.h"
#include "BackendExec/script_models/testing/reconcile.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"

namespace reconcile {

// The stores of the runs: the broker world's docstore, on the database its adapter writes its
// order records into, and its redis-server; a test clock (each run sets its own start).
class World : public ::testing::Test {
 protected:
  World()
      : clock_(core::clock::from_india(2026, 12, 28, 10, 0)),
        client_(script_test::BrokerWorld::get().store().uri()),
        db_(client_.database(script_test::BrokerWorld::kDb)),
        r_("127.0.0.1", script_test::BrokerWorld::get().redis().port()) {
    script_test::BrokerWorld::get().broker().clear_faults();
    script_test::BrokerWorld::get().broker().clear_requests();
  }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

template <class E>
class Table : public World {
 protected:
  // One run of a fresh engine; a failing run names its case, seed and what it went through.
  void check(const Case& c, uint32_t seed) {
    E engine(db_, r_);
    Harness(db_, r_, clock_, options()).check(engine, c, seed, start());
  }

  // Monday 2026-12-28, 10:00 India time: inside every session window.
  virtual core::clock::TimePoint start() const { return core::clock::from_india(2026, 12, 28, 10, 0); }
  virtual Options options() const { return {}; }
};

}  // namespace reconcile

// Fixture: a Table<E> (by name); Cases: the sweep's prefix; Check: the sweep's test name; cases:
// a std::vector<reconcile::Case>; regressions: a range of reconcile::Regression.
#define RECONCILE_TABLE(Fixture, Cases, Check, cases, regressions)                                                 \
  class Fixture##Sweep : public Fixture, public ::testing::WithParamInterface<::reconcile::Case> {};               \
  TEST_P(Fixture##Sweep, Check) {                                                                                  \
    for (uint32_t seed : ::reconcile::Harness::seeds()) check(GetParam(), seed);                                   \
  }                                                                                                                \
  INSTANTIATE_TEST_SUITE_P(                                                                                        \
      Cases, Fixture##Sweep, ::testing::ValuesIn(cases),                                                           \
      [](const ::testing::TestParamInfo<::reconcile::Case>& info) { return ::reconcile::case_name(info.param); }); \
  TEST_F(Fixture, RegressionSeeds) {                                                                               \
    for (const auto& r : regressions) {                                                                            \
      SCOPED_TRACE(::reconcile::describe(r.c, r.seed));                                                            \
      check(r.c, r.seed);                                                                                          \
    }                                                                                                              \
  }
