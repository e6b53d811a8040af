#pragma once
// The job's program-wide logger and the number formats of its lines. A record is
// "<local time> - <LEVEL> - <message>" with the time as "%Y-%m-%d %H:%M:%S" (India time, no
// fraction); each line is written whole under a lock, so the download threads' lines and the
// main thread's interleave but never mix.
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace symbol_master_sync {

class SyncLog {
 public:
  explicit SyncLog(std::ostream& out) : out_(out) {}
  void info(std::string_view message) { write("INFO", message); }
  void warning(std::string_view message) { write("WARNING", message); }
  void error(std::string_view message) { write("ERROR", message); }
  void critical(std::string_view message) { write("CRITICAL", message); }

 private:
  void write(std::string_view level, std::string_view message);
  std::mutex mu_;  // guards out_
  std::ostream& out_;
};

// 12345 -> "12,345"; -1234567 -> "-1,234,567"; below 1,000 no separator.
std::string with_commas(int64_t n);
// Fixed point with `decimals` places, rounded as printf rounds ("%.2f", "%.0f").
std::string fixed(double x, int decimals);
// x rounded to 2 places: the value "%.2f" writes.
double round2(double x);

}  // namespace symbol_master_sync
