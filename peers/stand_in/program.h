#pragma once
// What the stand-ins' programs share: the stop signals taken with sigwait, the test certificate
// of a --pki-dir folder, and the command loop on standard input that scenarios drive them with.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "core/testing/test_pki.h"

namespace peers::stand_in {

// SIGTERM and SIGINT, blocked in the thread that builds it (threads it starts later inherit the
// mask, so the signals wait for wait()). Build it before any thread starts.
class StopSignals {
 public:
  StopSignals();
  int wait() const;  // the signal that came

 private:
  sigset_t set_;
};

// The server certificate already in dir (server.pem and server.key beside ca.pem), or a new test
// CA and server certificate written there. Throws std::runtime_error when they cannot be made.
testing_support::Pki pki_in(const std::filesystem::path& dir);

// Reads commands, one a line, until "quit" or the end of `in`. `run` carries out each other
// non-empty line and returns false for one it does not know; "ok" goes to `out` after each line
// carried out (an empty one too), "unknown command" to `err` for the others. True when "quit"
// ended it.
bool command_loop(std::istream& in, std::ostream& out, std::ostream& err,
                  const std::function<bool(const std::string& line)>& run);

// Polls pred every 10 ms; false when it did not hold within the timeout.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace peers::stand_in
