#include "peers/stand_in/program.h"

#include <pthread.h>

#include <chrono>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

namespace peers::stand_in {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::wait() const {
  int sig = 0;
  sigwait(&set_, &sig);
  return sig;
}

testing_support::Pki pki_in(const std::filesystem::path& dir) {
  if (std::filesystem::exists(dir / "server.pem") && std::filesystem::exists(dir / "server.key"))
    return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  return testing_support::make_test_pki(dir);
}

bool command_loop(std::istream& in, std::ostream& out, std::ostream& err,
                  const std::function<bool(const std::string& line)>& run) {
  std::string line;
  while (std::getline(in, line)) {
    std::string cmd;
    // Extraction skips leading blanks, so "  quit now" gives "quit". A blank line leaves cmd empty
    // and is acknowledged without calling run.
    std::istringstream(line) >> cmd;
    if (cmd == "quit") return true;
    if (!cmd.empty() && !run(line)) {
      err << "unknown command\n";
      continue;
    }
    out << "ok" << std::endl;
  }
  return false;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the deadline: a condition that came true during the final sleep counts, and
  // a zero timeout still tests once.
  return pred();
}

}  // namespace peers::stand_in
