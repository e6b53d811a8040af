// The harness's one-intent-one-order check: equal orders of two intents in one pass pass; two
// orders of one intent, or two equal orders no intent names, are a double send.
#include "BackendExec/script_models/testing/reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/script_models/testing/reconcile_table.h"

using core::Value;

namespace {

// Sends, in its first pass, one equal market buy per entry of intents ("" sends it without one).
class Sender : public reconcile::Engine {
 public:
  explicit Sender(std::vector<std::string> intents) : intents_(std::move(intents)) {}
  std::vector<reconcile::Contract> contracts() const override { return {{"26000", 1, "NIFTY-EQ", 100.0}}; }
  void start(const reconcile::Case&) override { sent_ = false; }
  void pass() override {
    if (sent_) return;
    sent_ = true;
    for (const auto& intent : intents_)
      order_router::RoutePlace("BAJAJ", "U-asha", "tok-asha", "NSE", "26000", 100.0, int32_t{25}, "MB", "NIFTY-EQ",
                               "CNC", "asha", "2026.12.28 10:00:00", "CandlestickPattern", "Doji", "sk-asha", "",
                               "Intraday", "", "s1", "", intent.empty() ? Value() : Value(intent));
  }
  void restart() override {}
  std::map<std::string, long long> book() override { return {}; }
  std::vector<std::string> counter_mismatches() override { return {}; }
  std::vector<std::string> booking_namespaces() const override { return {}; }

 private:
  std::vector<std::string> intents_;
  bool sent_ = false;
};

using ReconcileHarness = reconcile::World;

TEST_F(ReconcileHarness, CountsOrdersOfAPassByTheirIntent) {
  struct Case {
    const char* what;
    std::vector<std::string> intents;
    bool double_send;
  };
  const Case cases[] = {
      {"two intents, equal orders", {"i-1", "i-2"}, false},
      {"one intent sent twice", {"i-1", "i-1"}, true},
      {"two equal orders of no intent", {"", ""}, true},
  };
  reconcile::Options opts;
  opts.passes = 1;
  opts.quiet_passes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sender engine(c.intents);
    const auto result =
        reconcile::Harness(db_, r_, clock_, opts)
            .run(engine, {"sender", true, reconcile::Fault::None}, 1, core::clock::from_india(2026, 12, 28, 10, 0));
    ASSERT_EQ(result.orders, static_cast<int>(c.intents.size()));
    bool flagged = false;
    for (const auto& m : result.mismatches) flagged |= m.find("one order placed twice") != std::string::npos;
    EXPECT_EQ(flagged, c.double_send);
  }
}

}  // namespace
