// The subscribe channel: the initial channel of a connection and the on-demand requests.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "DataFeed/noren_ticks/feed.h"
#include "core/py/py.h"

namespace noren_ticks {

// Each accepted type is reduced to a whole number and printed again, so an Int32 26000 and an
// Int64 26000 both give "26000" and compare equal in the token lists. Null and the remaining types
// throw, which costs the caller only that row.
std::string token_text(const core::Value& v) {
  switch (v.type()) {
    case core::Value::Type::Int32:
    case core::Value::Type::Int64:
      return std::to_string(v.integer());
    case core::Value::Type::Double:
      return std::to_string(core::py::to_int(v.as_double()));
    case core::Value::Type::Bool:
      return v.as_bool() ? "1" : "0";
    case core::Value::Type::String:
      return std::to_string(core::py::to_int(v.as_string()));
    default:
      throw core::py::TypeError(std::string("int() argument must be a string or a number, not '") + v.type_name() +
                                "'");
  }
}

namespace {

// A missing field, a null and a NaN double all count as absent. An empty string still counts as a
// value.
bool has_value(const core::Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_double() && std::isnan(v->as_double())) return false;
  return true;
}

// One collection to read tokens from. With views set, its new tokens also go to ViewTokenList and
// so reach CreateView.
struct Source {
  const char* coll;
  core::Document filter;
  bool views;
};

// Appends each new token to TokenList and its entry to Nchannel. The inner try skips a single bad
// row; the outer one gives up on this collection but keeps what was already added, so the other
// sources still load.
void process_collection_tokens(Feed& f, const Source& src, const std::string& exchange_default, std::string& Nchannel) {
  const std::string coll_name = src.coll;
  try {
    auto docs = f.db.collection(coll_name).find(src.filter);
    // Tests only that the field is present: rows whose Token is null pass here and are then
    // skipped without a log line.
    bool any_token = false;
    for (const auto& d : docs) any_token |= d.contains("Token");
    if (docs.empty() || !any_token) {
      f.log->warn("No valid Token field found in {}", coll_name);
      return;
    }
    for (const auto& d : docs) {
      const core::Value* tok = d.get("Token");
      if (!has_value(tok)) continue;
      try {
        std::string token = token_text(*tok);
        std::string exchange = exchange_default;
        const core::Value* ex = d.get("Exchange");
        if (has_value(ex)) {
          if (!ex->is_string()) throw core::py::TypeError("Exchange is not text");
          exchange = ex->as_string();
        }
        // The exchange text goes into the channel as it stands: only a known segment may.
        if (!known_exchange(exchange)) throw core::py::ValueError("unknown exchange in the document");
        // Duplicates are judged by the token alone, whatever the exchange: a token first added
        // under NFO is not added again under MCX. The eight index and commodity tokens are already
        // in the list and count too.
        if (std::find(f.TokenList.begin(), f.TokenList.end(), token) != f.TokenList.end()) continue;
        f.TokenList.push_back(token);
        if (src.views) f.ViewTokenList.push_back(token);
        Nchannel += channel_entry(exchange, token);
      } catch (const std::exception& e) {
        f.log->error("Error processing token row in {}: {} -> {}", coll_name, core::py::str(core::Value(d)), e.what());
      }
    }
  } catch (const std::exception& e) {
    f.log->error("Failed to load {}: {}", coll_name, e.what());
  }
}

}  // namespace

// Both lists are assigned afresh, so a repeated call does not pile up tokens from the previous
// one. The fixed part of the channel ends in "#" because further entries are appended straight
// onto it.
std::string build_initial_channel_and_views(Feed& f) {
  const std::string today_str = core::clock::iso_day_text(core::clock::to_india(f.clock.now()));
  auto t = [](int64_t v) { return std::to_string(v); };
  std::string Nchannel = "NFO|" + t(f.NFToken) + "#NFO|" + t(f.BNToken) + "#NFO|" + t(f.FNToken) + "#NFO|" +
                         t(f.MNToken) + "#MCX|" + t(f.GoldToken) + "#MCX|" + t(f.SilverToken) + "#BFO|" + t(f.BKToken) +
                         "#BFO|" + t(f.SSToken) + "#";
  f.TokenList = {t(f.NFToken), t(f.BNToken), t(f.FNToken),   t(f.MNToken),
                 t(f.BKToken), t(f.SSToken), t(f.GoldToken), t(f.SilverToken)};
  f.ViewTokenList = f.TokenList;

  // Strictly greater, and ISO day text sorts in date order: on "2025-01-30" a stored text
  // "2025-01-31" matches, while "2025-01-30" itself does not.
  core::Document later{{"$gt", today_str}};
  core::Document not_mcx{{"$ne", "MCX"}};
  // The order matters. The source with views set comes first, because a token already taken from
  // another source would be skipped before it could reach ViewTokenList.
  const Source sources[] = {
      {"PatternScriptDetail", core::Document{{"Expiry Date", later}, {"DeleteSignal", false}}, true},
      {"AvailableScript", core::Document{{"Exchange", not_mcx}, {"DeleteSignal", false}}, false},
      {"NewScalpingScriptDetail", core::Document{{"ExpiryDate", later}, {"DeleteSignal", false}}, false},
      {"NewOptionScript", core::Document{{"Exchange", not_mcx}, {"ExpiryDate", later}, {"DeleteSignal", false}}, false},
      {"ChartingTradeReport", core::Document{{"Trade", "Open"}}, false},
  };
  for (const auto& s : sources) process_collection_tokens(f, s, "NSE", Nchannel);
  f.storage->CreateView(f.ViewTokenList);
  return Nchannel;
}

// Rebuilds the entries for requests served earlier, whose keys are already deleted. Tokens in
// TokenList are left out since the initial channel carries them, so call this after
// build_initial_channel_and_views has filled that list.
std::string requested_channel(const Feed& f) {
  std::string channel;
  for (const auto& [exchange, token] : f.requested)
    if (std::find(f.TokenList.begin(), f.TokenList.end(), token) == f.TokenList.end())
      channel += channel_entry(exchange, token);
  return channel;
}

// Turns pending AST_ keys into one subscription message. The order is views, send, remember,
// delete: if CreateView or send throws, f.requested and the keys of valid requests stay as they
// were and the next call tries again.
void CheckNewScript(Feed& f, const std::function<void(const std::string&)>& send) {
  const auto t = f.steady_now();
  // Only an empty scan starts the waiting time. While the optional is unset, each call scans.
  if (f.last_empty_request_scan && t - *f.last_empty_request_scan < kRequestScanInterval) return;
  std::vector<std::string> keys;
  {
    // SCAN may name a key twice; each request is served once.
    std::unordered_set<std::string> seen;
    for (auto& k : f.r.scan("AST_*"))
      if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  if (keys.empty()) {
    f.last_empty_request_scan = t;
    return;
  }
  // Requests were there: the next frame looks again at once (a failed send is retried promptly).
  f.last_empty_request_scan.reset();
  std::string channel;
  // Parallel vectors: index i is the same request in all three.
  std::vector<std::string> new_tokens, exchanges, served;
  for (const auto& key_str : keys) {
    auto key = noren_broker::parse_request_key(key_str);
    // Only a known exchange and a token of digits may enter the channel and a collection name;
    // anything else is dropped so it does not come back on every message.
    if (!key || !known_exchange(key->exchange)) {
      f.log->warn("Dropped a subscription request key that is not AST_<exchange>_<token>: {}",
                  core::py::repr(core::Value(key_str)));
      f.r.del(key_str);
      continue;
    }
    channel += channel_entry(key->exchange, key->token);
    new_tokens.push_back(key->token);
    exchanges.push_back(key->exchange);
    served.push_back(key_str);
  }
  // Reached with nothing to serve when each key found was malformed and dropped above.
  if (served.empty()) return;
  f.storage->CreateView(new_tokens);
  send(subscribe_message(channel));
  // The same pair may be requested again later, so it is stored once to keep requested_channel
  // from repeating its entry.
  for (size_t i = 0; i < new_tokens.size(); i++) {
    std::pair<std::string, std::string> request{exchanges[i], new_tokens[i]};
    if (std::find(f.requested.begin(), f.requested.end(), request) == f.requested.end())
      f.requested.push_back(std::move(request));
  }
  // Consumed only once sent: a failed send leaves the requests for the next message.
  for (const auto& key_str : served) {
    // A result other than 1 means the key had already gone, for example by expiring since the
    // scan; the subscription was sent all the same.
    if (f.r.del(key_str) == 1) f.log->debug("Deleted Redis key: {}", key_str);
    else f.log->debug("Redis key did not exist: {}", key_str);
  }
  f.log->info("Sent new script subscription: {}", channel);
}

}  // namespace noren_ticks
