#pragma once
// The option service with the NIFTY options priced for entries and exits on a scripted path.
#include "BackendExec/option_engine/family_test.h"
#include "tests/e2e/option_service/fixture.h"

namespace option_e2e {

inline constexpr int64_t kUnderlying = 26000;

class OptionPaths : public OptionService {
 protected:
  explicit OptionPaths(std::vector<std::string> docstore_args = {"--sync=never"})
      : OptionService(std::move(docstore_args)) {
    price_options();
  }

  // The underlying at 24000 and every NIFTY option priced: 100 at the money, 10 less per 100
  // points out of the money, 10 more per 100 points in it.
  void price_options() {
    auto prices = stores_.db().collection("LivePrice");
    prices.insert_one(Document{{"_id", kUnderlying}, {"Price", 24000.0}});
    for (const auto& c : stores_.db().collection("Raroduviru_NFO").find(Document{{"Symbol", "NIFTY"}})) {
      const std::string type = c.at("Option Type").as_string();
      if (type != "CE" && type != "PE") continue;
      const double strike = std::stod(c.at("Strike Price").as_string());
      const double p = std::max(5.0, 100.0 + (type == "CE" ? 24000 - strike : strike - 24000) / 10.0);
      prices.insert_one(Document{{"_id", int64_t{std::stoll(c.at("Token").as_string())}}, {"Price", p}});
    }
  }
  void set_underlying(double p) {
    stores_.db()
        .collection("LivePrice")
        .update_one(Document{{"_id", kUnderlying}}, Document{{"$set", Document{{"Price", p}}}});
  }
  // Every option premium doubled in one write: a pass sees all of them moved or none.
  void double_premiums() {
    stores_.db()
        .collection("LivePrice")
        .update_many(Document{{"_id", Document{{"$ne", kUnderlying}}}}, Document{{"$mul", Document{{"Price", 2.0}}}});
  }
  double live(const Value& token) {
    auto d = stores_.db().collection("LivePrice").find_one(Document{{"_id", int64_t{std::stoll(token.as_string())}}});
    return d ? d->at("Price").as_double() : 0;
  }

  // A paper script of the group that trades once today; the four-leg family prices its legs by
  // premium windows and nets their premiums.
  static Document paper(const Script& s) {
    Document d = with(script(s), "TradeCount", int32_t{1});
    if (s.group != "FourLegStretegy") return d;
    d = with(d, "Targettype", "Premium Addition");
    d = with(d, "StrikeType", "Premium_Range");
    for (const char* k : {"CEDepthLower", "PEDepthLower"}) d = with(d, k, int32_t{85});
    for (const char* k : {"CEDepthHigher", "PEDepthHigher"}) d = with(d, k, int32_t{95});
    for (const char* k : {"CEDeepLower", "PEDeepLower"}) d = with(d, k, int32_t{65});
    for (const char* k : {"CEDeepHigher", "PEDeepHigher"}) d = with(d, k, int32_t{75});
    return d;
  }
  static std::string report_of(const Script& s) {
    return s.stg + (s.group == "FourLegStretegy" ? "_PAWTradeReport" : "_LWTradeReport");
  }
  std::vector<Document> rows(const Script& s) { return option_test::all_rows(stores_.db().collection(report_of(s))); }
  int64_t open_rows(const Script& s) {
    return stores_.db().collection(report_of(s)).count_documents(Document{{"Trade", "Open"}});
  }
  // "<Trade> <TradeType> <Option Type> <Strike price> @<EPrice>" of each row, in store order.
  std::string legs(const Script& s) {
    std::string out;
    for (const auto& r : rows(s))
      out += (out.empty() ? "" : ", ") + core::py::str(r.at("Trade")) + " " + core::py::str(r.at("TradeType")) + " " +
             core::py::str(r.at("Option Type")) + " " + core::py::str(r.at("Strike price")) + " @" +
             core::py::str(r.at("EPrice"));
    return out;
  }
  // Each closed row exited at its token's live price.
  void expect_closed_at_live_prices(const Script& s) {
    for (const auto& r : rows(s)) {
      EXPECT_EQ(r.at("Trade"), Value("Close")) << core::to_relaxed_json(r);
      EXPECT_EQ(r.at("ExitPrice").as_double(), live(r.at("Token"))) << core::to_relaxed_json(r);
    }
  }
  void stop(testing_support::Process& service) {
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  }
};

// The scripts whose legs are priced by their premiums, with the legs each enters.
struct Entry {
  size_t script;     // in one_of_each()
  std::string legs;  // as legs() writes them after the entry
};
inline const std::vector<Entry>& premium_entries() {
  static const std::vector<Entry> e = {
      {0, "Open SELL CE 24200 @80.0, Open SELL PE 23800 @80.0"},
      {1, "Open BUY CE 24100 @90.0, Open SELL CE 24200 @80.0, Open BUY PE 23900 @90.0, Open SELL PE 23800 @80.0"},
      {2, "Open BUY CE 24000 @100.0, Open SELL CE 24200 @80.0"},
      {3, "Open BUY PE 24000 @100.0, Open BUY XX 0 @24000.0, Open SELL CE 24200 @80.0"},
      {5, "Open SELL CE 24100 @90.0, Open BUY CE 24300 @70.0, Open SELL PE 23900 @90.0, Open BUY PE 23700 @70.0"},
  };
  return e;
}

}  // namespace option_e2e
