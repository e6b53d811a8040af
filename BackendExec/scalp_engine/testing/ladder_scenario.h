#pragma once
// Scenario tables for the ladder steps: a price path run tick by tick against the broker
// stand-in, with the trade-report rows and the broker orders expected after each tick. A table
// is written for the buy side; the sell side runs the same table mirrored around a price
// (prices p -> 2c - p, bid and ask swapped, order sides swapped).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/py/py.h"

namespace engine_test {

// The engine log's records while it lives ("<level> <text>").
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_pattern("%l %v");
    scalp_engine::util::log().sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = scalp_engine::util::log().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

#ifdef ENGINE_TEST_BROKER

// What a tick may do to the world before it runs.
enum class Before { None, FillTarget, FillSL, FillBoth, Refuse, Restart, NoSession };

struct Step {
  double cprice, bid, ask;
  std::vector<Before> before;
  int advance_s;  // the clock moves this far before the tick
  // Trade-report rows after the tick, in store order: "O 100x50" (open, EPrice x Quantity) or
  // "C 100x50@110" (closed at ExitPrice).
  std::vector<std::string> rows;
  // Orders the tick placed, in order: "<Execution> B|S <qty>@<limit price>"; a refused one is
  // prefixed "!"; "cancel N" when N cancels were sent.
  std::vector<std::string> orders;
  int iLT;
};

using TickFn = void (*)(const scalp_engine::Db&, scalp_engine::Redis&, scalp_engine::Newscalpclass&, double, double,
                        double);

class LadderTest : public BrokerTest {
 protected:
  // Mirror centre: a sell scenario is the buy table reflected around this price.
  static constexpr double kCentre = 100.0;

  bool sell_ = false;
  std::shared_ptr<scalp_engine::Newscalpclass> rec_;
  core::Document doc_;

  double mp(double p) const { return sell_ && p != 0 ? 2 * kCentre - p : p; }
  static std::string num(double p) { return core::py::str(core::Value(core::py::round(p, 2))); }

  // The script (buy-side values; mirrored for a sell run) with its first entry already booked.
  void start(core::Document doc, bool sell, double eprice, double target, double sl, int64_t qty) {
    sell_ = sell;
    if (sell) doc = with(doc, "TType", "SELL");
    doc_ = doc;
    session();
    core::Document sdata = doc;
    std::string ttype = sell ? "SELL" : "BUY";
    coll(sdata.at("Targetselection").as_string() + "_" + ttype + "TradeReport")
        .insert_one(core::Document{{"Symbol", "NIFTY26DECFUT"},
                                   {"SN", int32_t{0}},
                                   {"ETime", "2026.12.28 09:30:00"},
                                   {"EPrice", mp(eprice)},
                                   {"ExitTime", ""},
                                   {"ExitPrice", int32_t{0}},
                                   {"MOTrade", int32_t{0}},
                                   {"TradeType", ttype},
                                   {"Quantity", static_cast<int32_t>(qty)},
                                   {"MOPnL", 0.0},
                                   {"MCPnL", 0.0},
                                   {"Trade", "Open"},
                                   {"Target", mp(target)},
                                   {"SL", mp(sl)},
                                   {"Username", "asha"},
                                   {"ScalpType", sdata.at("Targetselection")},
                                   {"GroupN", int32_t{1}},
                                   {"Planname", "Gold"},
                                   {"TradeExecution", sdata.at("TradeExecution")},
                                   {"DeleteSignal", false},
                                   {"Token", "26000"},
                                   {"Dataid", "65a0c0ffee00000000000001"}});
    rec_ = record(doc);
  }
  // A resting order placed as the first entry leaves it.
  void resting(const std::string& kind, double price, int64_t qty, const std::string& tag) {
    std::string k = kind;
    if (sell_) k = (kind == "Buy") ? "Sell" : "Buy";
    auto fn = k == "Buy" ? scalp_engine::BuyLOrder : scalp_engine::SellLOrder;
    ASSERT_TRUE(fn(db_, r_, *rec_,
                   scalp_engine::order_args(*rec_, scalp_engine::Broradisdata(r_, *rec_), mp(price), qty, k,
                                            "2026.12.28 09:30:00", tag)));
  }
  // Rebuilds the record from the stored script, as the service does after a restart.
  void restart() {
    core::Document sdata = stored();
    if (auto* id = sdata.get("_id"); id && id->is_object_id()) *id = core::Value(id->as_object_id().hex());
    rec_ = std::make_shared<scalp_engine::Newscalpclass>(sdata, db_);
  }
  void fill(const std::string& tag) {
    auto recs = order_records(core::Document{{"Execution", tag}, {"Order", "Open"}});
    ASSERT_FALSE(recs.empty()) << "no open " << tag << " order to fill";
    std::string id = core::py::str(core::py::json_loads(recs.back().at("Response").as_string())
                                       .as_document()
                                       .at("data")
                                       .as_document()
                                       .at("rms_order_id"));
    ASSERT_TRUE(broker().set_status("tok-asha", id, "complete"));
  }

  std::vector<std::string> rows_now() const {
    std::vector<std::string> out;
    for (const auto& d : rec_->TRColl.find({})) {
      std::ostringstream s;
      s << (d.at("Trade").as_string() == "Open" ? "O " : "C ") << num(mp(d.at("EPrice").number())) << "x"
        << core::py::str(d.at("Quantity"));
      if (d.at("Trade").as_string() != "Open") s << "@" << num(mp(d.at("ExitPrice").number()));
      out.push_back(s.str());
    }
    return out;
  }
  std::vector<std::string> orders_since(size_t seen_records, size_t cancels) const {
    std::vector<std::string> out;
    auto recs = order_records();
    for (size_t i = seen_records; i < recs.size(); ++i) {
      const auto& d = recs[i];
      if (d.at("Order").as_string() == "Cancelorder") continue;
      core::Value body = core::py::json_loads(d.at("Orderdetail").as_string());
      const auto& b = body.as_document();
      std::string side = core::py::str(b.at("buy_sell")).substr(0, 1);
      if (sell_) side = side == "B" ? "S" : "B";
      double limit = b.at("limit_price").number();
      // Market kinds go out 1.5 % through the price: show the price the engine asked for.
      std::string exec = d.at("Execution").as_string();
      std::ostringstream s;
      bool ok = d.at("Order").as_string() == "Open" || d.at("Order").as_string() == "Close";
      s << (ok ? "" : "!") << exec << " " << side << " " << core::py::str(b.at("qty")) << "@" << num(mp(limit));
      out.push_back(s.str());
    }
    if (cancels) out.push_back("cancel " + std::to_string(cancels));
    return out;
  }
  static bool market_tag(const std::string& tag) {
    return tag == "SL Entry" || tag == "Target Exit" || tag == "CurrentTrade";
  }
  // A table order "<tag> B|S <qty>@<price>" as the records show it: a market order's price is
  // the one the engine asked for, which the router sends 1.5 % through.
  std::string expected_order(const std::string& e) const {
    if (e.rfind("cancel ", 0) == 0) return e;
    size_t sp2 = e.rfind(' ');
    size_t sp1 = e.rfind(' ', sp2 - 1);
    std::string tag = e.substr(0, sp1), side = e.substr(sp1 + 1, sp2 - sp1 - 1), qp = e.substr(sp2 + 1);
    std::string bare = tag[0] == '!' ? tag.substr(1) : tag;
    size_t at = qp.find('@');
    double price = std::stod(qp.substr(at + 1));
    if (!market_tag(bare)) return e;
    bool buy_order = (side == "B") != sell_;  // the side actually sent
    const double p = mp(price), buffer = core::py::round(p * 0.015, 2);
    double limit = core::py::round_to_tick(buy_order ? p + buffer : p - buffer, 0.05);
    return tag + " " + side + " " + qp.substr(0, at) + "@" + num(mp(limit));
  }

  void run(TickFn fn, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      SCOPED_TRACE("tick " + std::to_string(i + 1) + (sell_ ? " (sell)" : " (buy)"));
      for (Before b : st.before) switch (b) {
          case Before::FillTarget:
            fill("Target");
            break;
          case Before::FillSL:
            fill("SL");
            break;
          case Before::FillBoth:
            fill("Target");
            fill("SL");
            break;
          case Before::Refuse:
            refuse_orders();
            break;
          case Before::Restart:
            restart();
            break;
          case Before::NoSession:
            r_.del("BS_asha");
            break;
          case Before::None:
            break;
        }
      if (st.advance_s) clock_.advance(std::chrono::seconds(st.advance_s));
      live_price(26000, mp(st.cprice), sell_ ? mp(st.ask) : st.bid, sell_ ? mp(st.bid) : st.ask);
      size_t seen = order_records().size();
      broker().clear_requests();
      fn(db_, r_, *rec_, mp(st.cprice), sell_ ? mp(st.ask) : st.bid, sell_ ? mp(st.bid) : st.ask);
      EXPECT_EQ(rows_now(), st.rows);
      std::vector<std::string> want;
      for (const auto& e : st.orders) want.push_back(expected_order(e));
      EXPECT_EQ(orders_since(seen, sent("DELETE /api/orders/regular").size()), want);
      EXPECT_EQ(rec_->iLT, st.iLT);
      for (Before b : st.before)
        if (b == Before::NoSession) session();
    }
  }

  // A tick whose broker session is no dictionary fails: the buy step throws to the dispatcher;
  // the sell step logs it once, starting "error Thread  encountered an error: , <sell_name>",
  // without the secret, and the entry count stands.
  void failing_tick(TickFn fn, const std::string& sell_name) {
    r_.set("BS_asha", "{'SessId': 'tok-asha', 'Secret_key': 'sk-hidden'");  // not a dictionary
    LogCapture log;
    auto tick = [&] { fn(db_, r_, *rec_, mp(94.9), sell_ ? mp(94.95) : 94.85, sell_ ? mp(94.85) : 94.95); };
    if (!sell_) {
      EXPECT_THROW(tick(), std::exception);
      return;
    }
    EXPECT_NO_THROW(tick());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("error Thread  encountered an error: , " + sell_name, 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("sk-hidden"), std::string::npos);
    EXPECT_EQ(rec_->iLT, 1);
  }
};

#endif

}  // namespace engine_test
