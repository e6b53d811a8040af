// At-the-money triggers on the index futures' ticks and the strike windows they ask for.
#include <cstdio>
#include <cstdlib>

#include "DataFeed/noren_broker/requests.h"
#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/time_of_day.h"

namespace tradex_ticks {

namespace {

// One index's wiring, held as pointers to members, so the same trigger and window code serves the
// whole table: future is matched against a tick's token, prev holds the strike last asked for, and
// step and each_side give the window's grid and half-width in strikes.
struct IndexRow {
  const char* name;
  int64_t MarketData::*future;
  std::atomic<int64_t> OptimizedWebSocketHandler::*prev;
  std::atomic<bool> OptimizedWebSocketHandler::*sub;
  const char* check;
  int step;
  int each_side;
  ContractTable MarketData::*master;
  MarketData::ExpiryList MarketData::*expiries;
  const char* segment;
};
using H = OptimizedWebSocketHandler;
// Rows must stand in the order of the Index enum, because an Index is cast to int and used as the
// subscript, and the trigger loop casts its row number back to an Index.
const IndexRow kIndices[kNumIndices] = {
    {"NIFTY", &MarketData::NFToken, &H::PrevNFATM, &H::NFSub, "check_nifty_subscription", 50, 10, &MarketData::nfodata,
     &MarketData::ExpN, "NseFO"},
    {"BANKNIFTY", &MarketData::BNToken, &H::PrevBNATM, &H::BNSub, "check_banknifty_subscription", 100, 5,
     &MarketData::nfodata, &MarketData::ExpBN, "NseFO"},
    {"FINNIFTY", &MarketData::FNToken, &H::PrevFNATM, &H::FNSub, "check_finnifty_subscription", 50, 5,
     &MarketData::nfodata, &MarketData::ExpFN, "NseFO"},
    {"MIDCPNIFTY", &MarketData::MNToken, &H::PrevMNATM, &H::MNSub, "check_midcpnifty_subscription", 25, 5,
     &MarketData::nfodata, &MarketData::ExpMN, "NseFO"},
    {"SENSEX", &MarketData::SSToken, &H::PrevSSATM, &H::SSSub, "check_sensex_subscription", 100, 5,
     &MarketData::bfodata, &MarketData::ExpSS, "BseFO"},
    {"BANKEX", &MarketData::BKToken, &H::PrevBKATM, &H::BKSub, "check_bankex_subscription", 100, 5,
     &MarketData::bfodata, &MarketData::ExpBK, "BseFO"},
};
// In index points, not in steps, and shared by the whole table: it is 6 strikes of NIFTY but 12 of
// MIDCPNIFTY.
constexpr int64_t kMoveThreshold = 300;

// An absent or null field reads as 0, which callers treat as no price. Text or another type throws
// instead of passing for a missing price.
double number_or_zero(const core::Document& tick, const char* key) {
  const core::Value* v = tick.get(key);
  if (!v || v->is_null()) return 0;
  if (v->is_double()) return v->as_double();
  if (v->is_integer()) return static_cast<double>(v->integer());
  throw std::runtime_error(std::string(key) + " is not a number");
}

}  // namespace

std::atomic<int64_t>& OptimizedWebSocketHandler::prev_atm(Index index) {
  return this->*kIndices[static_cast<int>(index)].prev;
}

// Turns a futures tick into at most one index check. Ticks outside the hours leave before the
// Token is looked at, so a malformed tick throws during the hours alone.
void OptimizedWebSocketHandler::check_subscription_triggers(const core::Document& tick_data) {
  const TimePoint now = clock.now();
  const int64_t of_day = india_us_of_day(now);
  // Both ends are inclusive to the microsecond: 9:14:57.000000 and 15:30:00.000000 pass,
  // 15:30:00.000001 does not.
  if (of_day < us_of_day(9, 14, 57) || of_day > us_of_day(15, 30, 0)) return;
  // Weekday 6 is Sunday here; Saturday ticks still pass.
  if (core::clock::to_india(now).weekday >= 6) return;
  const core::Value* tok = tick_data.get("Token");
  if (!tok || !tok->is_integer()) throw std::runtime_error("tick record without an integer Token");
  const int64_t token = tok->integer();
  const double ltp = number_or_zero(tick_data, "LTP");
  const double bid = number_or_zero(tick_data, "BuyDepths");
  const double ask = number_or_zero(tick_data, "SellDepths");
  for (int i = 0; i < kNumIndices; i++) {
    const IndexRow& row = kIndices[i];
    const bool bankex = static_cast<Index>(i) == Index::BANKEX;
    // A BANKEX tick goes on without a last price, since its check can fall back on bid and ask.
    // For the others a zero LTP ends the matter here.
    if (this->*row.future != token || !(this->*row.sub).load() || (!bankex && !(ltp > 0))) continue;
    std::printf("%s\n", row.check);
    std::fflush(stdout);
    if (bankex) {
      check_bankex_subscription(ltp, bid, ask);
    } else {
      check_index_subscription(static_cast<Index>(i), ltp);
    }
    return;
  }
}

void OptimizedWebSocketHandler::check_nifty_subscription(double ltp) { check_index_subscription(Index::NIFTY, ltp); }
void OptimizedWebSocketHandler::check_banknifty_subscription(double ltp) {
  check_index_subscription(Index::BANKNIFTY, ltp);
}
void OptimizedWebSocketHandler::check_finnifty_subscription(double ltp) {
  check_index_subscription(Index::FINNIFTY, ltp);
}
void OptimizedWebSocketHandler::check_midcpnifty_subscription(double ltp) {
  check_index_subscription(Index::MIDCPNIFTY, ltp);
}
void OptimizedWebSocketHandler::check_sensex_subscription(double ltp) { check_index_subscription(Index::SENSEX, ltp); }
void OptimizedWebSocketHandler::check_bankex_subscription(double ltp, double bid, double ask) {
  double price = ltp;
  if (ltp == 0 && bid > 0 && ask > 0) price = (bid + ask) / 2;
  check_index_subscription(Index::BANKEX, price);
}

void OptimizedWebSocketHandler::check_index_subscription(Index index, double price) {
  // Written as a negation so that a NaN is dropped along with zero and negative prices.
  if (!(price > 0)) return;
  const IndexRow& row = kIndices[static_cast<int>(index)];
  const int64_t strike = noren_broker::atm_of(price, row.step);
  std::atomic<int64_t>& prev = this->*row.prev;
  // The first price after an opening or a failed window asks at once, however small the move. The
  // strike is stored before the put, so a consumer that fails and resets it to kNoAtm is not
  // overwritten by a late store.
  if (prev.load() == kNoAtm) {
    prev.store(strike);
    subscription_queue.put(SubscriptionRequest{row.name, strike});
  }
  // The distance is between rounded strikes, up or down. From 24550, a NIFTY price of 24790 rounds
  // to 24800 and stays quiet at 250, while 24850 makes exactly 300 and asks again.
  if (std::llabs(strike - prev.load()) >= kMoveThreshold) {
    prev.store(strike);
    subscription_queue.put(SubscriptionRequest{row.name, strike});
  }
}

void OptimizedWebSocketHandler::subscribe_nifty_strikes(int64_t atm) { subscribe_strikes(Index::NIFTY, atm); }
void OptimizedWebSocketHandler::subscribe_banknifty_strikes(int64_t atm) { subscribe_strikes(Index::BANKNIFTY, atm); }
void OptimizedWebSocketHandler::subscribe_finnifty_strikes(int64_t atm) { subscribe_strikes(Index::FINNIFTY, atm); }
void OptimizedWebSocketHandler::subscribe_midcpnifty_strikes(int64_t atm) { subscribe_strikes(Index::MIDCPNIFTY, atm); }
void OptimizedWebSocketHandler::subscribe_sensex_strikes(int64_t atm) { subscribe_strikes(Index::SENSEX, atm); }
void OptimizedWebSocketHandler::subscribe_bankex_strikes(int64_t atm) { subscribe_strikes(Index::BANKEX, atm); }

// Picks the index's CE and PE contracts around atm from its master and sends those not yet in
// TokenList as one message. NIFTY at 24000 covers 23500 to 24500, 21 strikes.
void OptimizedWebSocketHandler::subscribe_strikes(Index index, int64_t atm) {
  const IndexRow& row = kIndices[static_cast<int>(index)];
  const ContractTable& master = this->*row.master;
  const MarketData::ExpiryList& expiries = this->*row.expiries;
  // Matches the grid exactly: with step 50 a listed 24025 is not taken even though it lies between
  // the ends. Whole strikes are exact as doubles, so == is enough.
  auto in_window = [&](double strike) {
    for (int j = -row.each_side; j <= row.each_side; j++)
      if (strike == static_cast<double>(atm + int64_t{j} * row.step)) return true;
    return false;
  };
  auto listed_expiry = [&](const std::string& expiry) {
    for (const auto& e : expiries)
      if (e && *e == expiry) return true;
    return false;
  };
  std::vector<int64_t> new_tokens;
  for (const ContractRow& c : master) {
    if (c.symbol != row.name || (c.option_type != "CE" && c.option_type != "PE")) continue;
    // The test for a strike must come before in_window, which is handed the dereferenced value.
    if (!c.strike || !in_window(*c.strike) || !listed_expiry(c.expiry) || !c.token) continue;
    // add_token answers false for a token already listed, which keeps overlapping windows from
    // being sent twice. Tokens are listed before the send, hence the undoing below.
    if (add_token(std::to_string(*c.token), false)) new_tokens.push_back(*c.token);
  }
  if (new_tokens.empty()) return;
  try {
    send_text(subscription_message(row.segment, new_tokens));
  } catch (...) {
    // The vendor never got this window: its tokens leave TokenList and the index's next futures
    // tick asks for the window again.
    {
      std::lock_guard lk(token_lists_lock);
      for (int64_t t : new_tokens) {
        auto it = std::find(TokenList.begin(), TokenList.end(), std::to_string(t));
        if (it != TokenList.end()) TokenList.erase(it);
      }
    }
    prev_atm(index).store(kNoAtm);
    // Rethrown after the undoing, so the caller still learns that the send failed.
    throw;
  }
}

}  // namespace tradex_ticks
