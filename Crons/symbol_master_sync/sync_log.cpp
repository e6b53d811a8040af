/*
 * Writes time-stamped log records, each in one piece, and formats the numbers for them.
 */
#include "Crons/symbol_master_sync/sync_log.h"

#include <cstdio>
#include <cstdlib>

#include "core/clock/clock.h"

namespace symbol_master_sync {

void SyncLog::write(std::string_view level, std::string_view message) {
  std::string line = core::clock::format(core::clock::india_now(), "%Y-%m-%d %H:%M:%S");
  line += " - ";
  line += level;
  line += " - ";
  line += message;
  line += '\n';
  // The line is complete before the lock is taken, so threads wait only for the write and records
  // never mix.
  std::lock_guard lk(mu_);
  out_ << line << std::flush;
}

std::string with_commas(int64_t n) {
  // Adding 1 before negating keeps the smallest int64_t in range; the unsigned 1 then restores its
  // size.
  std::string digits = std::to_string(n < 0 ? -(n + 1) + uint64_t{1} : static_cast<uint64_t>(n));
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // For 1234567, commas fall where 6 and 3 digits remain: 1,234,567.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string fixed(double x, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

double round2(double x) { return std::strtod(fixed(x, 2).c_str(), nullptr); }

}  // namespace symbol_master_sync
