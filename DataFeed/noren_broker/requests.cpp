/*
 * Rounds prices to a strike grid and splits Redis request keys into exchange and token.
 */
#include "DataFeed/noren_broker/requests.h"

#include <cmath>

namespace noren_broker {

// With grid 50 and the default rounding mode, 75 gives 1.5, then 2, so 100; 25 gives 0.5, then 0.
int64_t atm_of(double price, int grid) { return static_cast<int64_t>(std::nearbyint(price / grid)) * grid; }

std::optional<RequestKey> parse_request_key(std::string_view key) {
  if (key.substr(0, 4) != "AST_") return std::nullopt;
  key.remove_prefix(4);
  // Splits at the first underscore; a second one would land in the token and fail the digit check.
  const size_t us = key.find('_');
  if (us == std::string_view::npos || us == 0) return std::nullopt;
  std::string_view token = key.substr(us + 1);
  // Ten digits at most: every token fits, and the value cannot overflow.
  if (token.empty() || token.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return RequestKey{std::string(key.substr(0, us)), std::string(token), value};
}

}  // namespace noren_broker
