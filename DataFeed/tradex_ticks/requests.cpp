// The subscription thread: strike-window requests from the queue, and the AST_<EXCH>_<Token>
// requests of other programs from Redis whenever the queue has been idle for a second.
#include "DataFeed/noren_broker/requests.h"
#include "DataFeed/tradex_ticks/handler.h"
#include "core/py/py.h"

namespace tradex_ticks {

void OptimizedWebSocketHandler::subscription_processor() {
  log->info("Subscription processor started");
  while (!shutdown.is_set()) {
    try {
      auto sub_request = subscription_queue.get_for(std::chrono::seconds(1));
      if (sub_request) {
        process_subscription(*sub_request);
      } else {
        check_new_scripts();
      }
    } catch (const std::exception& e) {
      log->error("Error in subscription processor: {}", scrub(e.what()));
    }
  }
}

void OptimizedWebSocketHandler::process_subscription(const SubscriptionRequest& sub_request) {
  static const std::pair<const char*, void (OptimizedWebSocketHandler::*)(int64_t)> dispatch[] = {
      {"NIFTY", &OptimizedWebSocketHandler::subscribe_nifty_strikes},
      {"BANKNIFTY", &OptimizedWebSocketHandler::subscribe_banknifty_strikes},
      {"FINNIFTY", &OptimizedWebSocketHandler::subscribe_finnifty_strikes},
      {"MIDCPNIFTY", &OptimizedWebSocketHandler::subscribe_midcpnifty_strikes},
      {"SENSEX", &OptimizedWebSocketHandler::subscribe_sensex_strikes},
      {"BANKEX", &OptimizedWebSocketHandler::subscribe_bankex_strikes},
  };
  for (const auto& [type, method] : dispatch) {
    if (sub_request.type == type) {
      (this->*method)(sub_request.atm);
      return;
    }
  }
}

void OptimizedWebSocketHandler::check_new_scripts() {
  std::vector<std::string> keys = r.keys("AST_*");
  if (keys.empty() && pending_requests.empty()) return;
  // Requests whose message did not go out last time come first, as they were taken first.
  std::vector<std::pair<std::string, int64_t>> new_tokens = std::move(pending_requests);
  pending_requests.clear();
  std::vector<std::string> view_tokens;
  try {
    for (const std::string& raw_key : keys) {
      auto key = noren_broker::parse_request_key(raw_key);
      if (!key) {
        // Deleted so that it does not come back at every look-up; the others go on.
        r.del(raw_key);
        log->warn("Dropped a subscription request key that is not AST_<exchange>_<token>: {}",
                  core::py::repr(core::Value(raw_key)));
        continue;
      }
      if (r.del(raw_key) != 1) continue;  // the other feed took it
      log->info("Processing new script: {}", raw_key);
      new_tokens.emplace_back(key->exchange, key->value);
      if (!segment_code(key->exchange)) continue;
      view_tokens.push_back(std::to_string(key->value));
      std::lock_guard lk(requested_lock);
      const std::pair<std::string, int64_t> request{key->exchange, key->value};
      if (std::find(requested_tokens.begin(), requested_tokens.end(), request) == requested_tokens.end())
        requested_tokens.push_back(request);
    }
  } catch (...) {
    pending_requests = std::move(new_tokens);  // the keys taken so far are gone from Redis
    throw;
  }
  if (new_tokens.empty()) return;
  try {
    if (!view_tokens.empty()) create_view(view_tokens);
  } catch (const std::exception& e) {
    log->error("Error creating views of requested tokens: {}", e.what());
  }
  subscribe_new_tokens(new_tokens);
}

void OptimizedWebSocketHandler::subscribe_new_tokens(const std::vector<std::pair<std::string, int64_t>>& tokens) {
  const auto groups = by_exchange(tokens);
  for (size_t i = 0; i < groups.size(); i++) {
    auto segment = segment_code(groups[i].first);
    if (!segment) continue;  // an exchange this feed does not serve: the request ends here
    try {
      send_text(subscription_message(*segment, groups[i].second));
    } catch (...) {
      // Kept for the next look-up: their keys are gone, so nobody else would send them.
      for (size_t j = i; j < groups.size(); j++) {
        if (!segment_code(groups[j].first)) continue;
        for (int64_t t : groups[j].second) pending_requests.emplace_back(groups[j].first, t);
      }
      throw;
    }
  }
}

}  // namespace tradex_ticks
