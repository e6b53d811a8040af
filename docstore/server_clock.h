#pragma once
// The server's wall clock: the system clock, a frozen instant, or one running on from a set
// instant. It drives $$NOW, $currentDate, server-made ObjectIds and localTime; timeouts and the
// journal use the steady clock instead.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace docstore {

class ServerClock {
 public:
  // desc (the clock setting): "system", "fixed:<ISO 8601>", "start:<ISO 8601>"; throws std::invalid_argument.
  void configure(std::string_view desc);
  int64_t now_ms() const;
  void set_system();
  void set(int64_t ms, bool running);
  void advance(int64_t ms);

 private:
  mutable std::mutex mu_;
  enum class Mode { kSystem, kFixed, kRunning } mode_ = Mode::kSystem;
  int64_t base_ms_ = 0;    // the set instant
  int64_t anchor_ms_ = 0;  // system time when it was set (running mode)
};

// Parses "2025-03-27T09:20:00[.123](Z|+05:30|+0530|+05)"; nullopt when malformed.
std::optional<int64_t> parse_iso8601(std::string_view s);

}  // namespace docstore
