// Subscription messages, the opening subscriptions, the initial subscription set and the answer
// to the server's text frames.
#include <algorithm>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/time_of_day.h"

namespace tradex_ticks {

std::optional<std::string> segment_code(std::string_view exchange) {
  if (exchange == "NFO") return "NseFO";
  if (exchange == "NSE") return "NseCm";
  if (exchange == "MCX") return "MCX";
  if (exchange == "BFO") return "BseFO";
  return std::nullopt;
}

std::string subscription_message(const std::string& segment, const std::vector<int64_t>& tokens) {
  // Segments come from segment_code only, so the text needs no escaping; tokens are integers.
  std::string out = "{\"a\": \"full\", \"x\": \"" + segment + "\", \"v\": [";
  for (size_t i = 0; i < tokens.size(); i++) {
    if (i) out += ", ";
    out += std::to_string(tokens[i]);
  }
  out += "]}";
  return out;
}

std::vector<std::pair<std::string, std::vector<int64_t>>> by_exchange(
    const std::vector<std::pair<std::string, int64_t>>& tokens) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> out;
  for (const auto& [exchange, token] : tokens) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == exchange; });
    if (it == out.end()) it = out.insert(out.end(), {exchange, {}});
    it->second.push_back(token);
  }
  return out;
}

void OptimizedWebSocketHandler::send_text(std::string text) {
  auto w = ws();
  if (!w) throw std::runtime_error("WebSocket is not connected");
  w->send(std::move(text));
}

namespace {

// Sends each non-empty list as one message, logging "Subscribed to <n> <label>".
void send_segment_lists(const SegmentLists& lists, spdlog::logger& log, const std::function<void(std::string)>& send) {
  const struct {
    const std::vector<int64_t>* tokens;
    const char* segment;
    const char* label;
  } rows[] = {{&lists.FNO_Tokens, "NseFO", " FNO tokens"},
              {&lists.NSE_Tokens, "NseCm", " NSE tokens"},
              {&lists.MCX_Tokens, "MCX", " MCX tokens"},
              {&lists.BFO_Tokens, "BseFO", " BFO tokens"}};
  for (const auto& row : rows) {
    if (row.tokens->empty()) continue;
    send(subscription_message(row.segment, *row.tokens));
    log.info("Subscribed to {}{}", row.tokens->size(), row.label);
  }
}

std::string printed_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); i++) {
    if (i) out += ", ";
    out += "'" + texts[i] + "'";
  }
  return out + "]";
}

}  // namespace

void OptimizedWebSocketHandler::on_open(core::ws::App& ws) {
  log->info("WebSocket connection opened");
  // The vendor forgot the windows of the previous connection: the next futures tick asks again.
  for (int i = 0; i < kNumIndices; i++) prev_atm(static_cast<Index>(i)).store(kNoAtm);
  std::vector<int64_t> nfo{NFToken, BNToken, FNToken, MNToken};
  // An index listing fewer than three futures leaves its gap out rather than stopping the opening.
  for (const auto* t : {&NFToken_next, &NFToken_next2, &BNToken_next, &BNToken_next2, &FNToken_next, &FNToken_next2,
                        &MNToken_next, &MNToken_next2})
    if (*t) nfo.push_back(**t);
  std::vector<int64_t> bfo;
  for (const auto* t : {&BKToken_next, &BKToken_next2, &SSToken_next, &SSToken_next2})
    if (*t) bfo.push_back(**t);
  auto send = [&ws](std::string text) { ws.send(std::move(text)); };
  send(subscription_message("NseFO", nfo));
  if (!bfo.empty()) send(subscription_message("BseFO", bfo));
  SegmentLists lists;
  try {
    lists = build_initial_subscriptions();
  } catch (const std::exception&) {
    // Kept open, this connection would carry the index futures alone for the rest of its life.
    log->warn("Closing the connection: its initial subscription failed, the next one builds it again");
    ws.close();
    throw;
  }
  send_segment_lists(lists, *log, send);
  log->info("Initial subscription sent");

  // The vendor forgot the requests of earlier connections with them.
  std::vector<std::pair<std::string, int64_t>> again;
  {
    std::lock_guard req(requested_lock);
    std::lock_guard lists_lk(token_lists_lock);
    for (const auto& r : requested_tokens)
      if (std::find(TokenList.begin(), TokenList.end(), std::to_string(r.second)) == TokenList.end())
        again.push_back(r);
  }
  if (again.empty()) return;
  for (const auto& [exchange, tokens] : by_exchange(again))
    if (auto segment = segment_code(exchange)) send(subscription_message(*segment, tokens));
  log->info("Subscribed again to {} requested tokens", again.size());
}

SegmentLists OptimizedWebSocketHandler::build_initial_subscriptions() {
  const std::string today_str = core::clock::iso_day_text(core::clock::to_india(clock.now()));
  SegmentLists lists;
  lists.FNO_Tokens = {NFToken, BNToken, FNToken, MNToken};
  lists.MCX_Tokens = {GoldToken};
  lists.BFO_Tokens = {SSToken, BKToken};
  {
    std::lock_guard lk(token_lists_lock);
    TokenList = {std::to_string(NFToken), std::to_string(BNToken), std::to_string(FNToken), std::to_string(MNToken)};
    ViewTokenList = TokenList;
  }
  add_pattern_scripts(today_str, lists.FNO_Tokens, lists.NSE_Tokens, lists.MCX_Tokens, lists.BFO_Tokens);
  std::vector<std::string> views;
  {
    std::lock_guard lk(token_lists_lock);
    views = ViewTokenList;
  }
  log->info("Created View: {}", printed_list(views));
  create_view(views);
  return lists;
}

void OptimizedWebSocketHandler::handle_control_message(const std::string& message) {
  try {
    // Test and set in one step: two tick processors never both take the first message.
    const bool was_done = initial_subscription_done.exchange(true);
    if (!message.empty() && was_done) return;
    const TimePoint now = clock.now();
    if (core::clock::to_india(now).weekday >= 6) return;
    const int64_t of_day = india_us_of_day(now);
    if (of_day < us_of_day(8, 59, 57) || of_day > us_of_day(23, 59, 0)) return;
    send_segment_lists(build_initial_subscriptions(), *log, [this](std::string text) { send_text(std::move(text)); });
  } catch (const std::exception& e) {
    log->error("Error handling control message: {}", scrub(e.what()));
  }
}

}  // namespace tradex_ticks
