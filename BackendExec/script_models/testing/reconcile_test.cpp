// The harness's one-intent-one-order check: equal orders of two intents in one pass pass; two
// orders of one intent (in one pass or in two), or two equal orders no intent names in one pass,
// are a double send.
#include "BackendExec/script_models/testing/reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/script_models/testing/reconcile_table.h"

using core::Value;

namespace {

// Sends one equal market buy per entry of intents ("" sends it without one): all in its first
// pass, or one a pass when spread.
class Sender : public reconcile::Engine {
 public:
  Sender(std::vector<std::string> intents, bool spread) : intents_(std::move(intents)), spread_(spread) {}
  std::vector<reconcile::Contract> contracts() const override { return {{"26000", 1, "NIFTY-EQ", 100.0}}; }
  void start(const reconcile::Case&) override { next_ = 0; }
  void pass() override {
    const size_t end = spread_ ? std::min(next_ + 1, intents_.size()) : intents_.size();
    for (; next_ < end; ++next_) {
      const std::string& intent = intents_[next_];
      order_router::RoutePlace("BAJAJ", "U-asha", "tok-asha", "NSE", "26000", 100.0, int32_t{25}, "MB", "NIFTY-EQ",
                               "CNC", "asha", "2026.12.28 10:00:00", "CandlestickPattern", "Doji", "sk-asha", "",
                               "Intraday", "", "s1", "", intent.empty() ? Value() : Value(intent));
    }
  }
  void restart() override {}
  std::map<std::string, long long> book() override { return {}; }
  std::vector<std::string> counter_mismatches() override { return {}; }
  std::vector<std::string> booking_namespaces() const override { return {}; }

 private:
  std::vector<std::string> intents_;
  bool spread_;
  size_t next_ = 0;
};

using ReconcileHarness = reconcile::World;

TEST_F(ReconcileHarness, CountsOrdersOfAPassByTheirIntent) {
  struct Case {
    const char* what;
    std::vector<std::string> intents;
    bool spread;  // one order a pass
    bool double_send;
  };
  const Case cases[] = {
      {"two intents, equal orders", {"i-1", "i-2"}, false, false},
      {"one intent sent twice", {"i-1", "i-1"}, false, true},
      {"one intent sent again a pass later", {"i-1", "i-1"}, true, true},
      {"two equal orders of no intent", {"", ""}, false, true},
      {"equal orders of no intent in two passes", {"", ""}, true, false},
  };
  reconcile::Options opts;
  opts.passes = 2;
  opts.quiet_passes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender engine(c.intents, c.spread);
    const auto result =
        reconcile::Harness(db_, r_, clock_, opts)
            .run(engine, {"sender", true, reconcile::Fault::None}, 1, core::clock::from_india(2026, 12, 28, 10, 0));
    ASSERT_EQ(result.orders, static_cast<int>(c.intents.size()));
    bool flagged = false;
    for (const auto& m : result.mismatches)
      flagged |= m.find("placed twice") != std::string::npos || m.find("sent again") != std::string::npos;
    EXPECT_EQ(flagged, c.double_send);
  }
}

}  // namespace
