#pragma once
// What both market-data feeds share about subscription requests: the at-the-money strike of a
// price and the Redis request keys AST_<EXCH>_<Token> that other programs leave for the feeds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace noren_broker {

// grid times price / grid rounded to the nearest whole number, a tie going to the even one.
int64_t atm_of(double price, int grid);

struct RequestKey {
  std::string exchange;  // as written in the key; the feed checks it against its segments
  std::string token;     // 1 to 10 decimal digits, as written
  int64_t value = 0;     // the token's integer value
};
// "AST_<exchange>_<digits>" with a non-empty exchange without "_"; nullopt for anything else.
std::optional<RequestKey> parse_request_key(std::string_view key);

}  // namespace noren_broker
