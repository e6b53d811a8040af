#pragma once
// Time-based one-time codes as the broker's login page asks for them: HMAC-SHA-1 over the count
// of 30 s steps since the Unix epoch, 6 decimal digits with leading zeros. The shared secret is
// Base32 text; letters of either case are taken and the trailing "=" signs may be missing.
// Neither the secret nor a code ever appears in an error text.
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace broker_signin {

inline constexpr int kStepSeconds = 30;
inline constexpr int kDigits = 6;

class InvalidSecret : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OneTimeCode {
 public:
  // Decodes the secret; throws InvalidSecret when it is no Base32 text (or empty).
  explicit OneTimeCode(std::string_view base32_secret);
  ~OneTimeCode();
  OneTimeCode(const OneTimeCode&) = delete;
  OneTimeCode& operator=(const OneTimeCode&) = delete;

  // The code for the step that holds `now` (seconds since the epoch).
  std::string at(std::time_t now) const;

  // The step number that holds `now`.
  static long long step(std::time_t now) { return static_cast<long long>(now) / kStepSeconds; }

 private:
  std::string key_;  // the decoded secret; wiped on destruction
};

}  // namespace broker_signin
