#pragma once
// What a client sends reaches the log only through these: its text escaped, so that it cannot
// forge lines or terminal sequences, and its errors rate-limited per connection, so that one
// client cannot flood the log.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace docstore {

// text with control characters, backslashes and bytes that are not UTF-8 written as \xNN;
// longer than max bytes: cut there, "..." after.
std::string log_safe(std::string_view text, size_t max = 256);

// A connection's allowance of error lines: kBurst at once, then one per kRefill. allow() says
// whether a line may be written now; skipped() counts those refused since the last allowed
// one (to be reported with it) and resets the count.
class LogBudget {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::chrono::milliseconds kRefill{1000};
  bool allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  uint64_t skipped();

 private:
  int tokens_ = kBurst;
  std::chrono::steady_clock::time_point refilled_{};
  uint64_t skipped_ = 0;
};

}  // namespace docstore
