#pragma once
// The network server: accepts connections on one address, reads messages, runs them on a pool
// of threads sized to the cores and writes the replies.
#include <memory>
#include <string>

#include "docstore/commands.h"

namespace docstore {

class Server {
 public:
  Server(ServerState& state, const std::string& bind, int port, int threads);
  ~Server();
  // Runs until stop() (or SIGINT/SIGTERM when handle_signals).
  void run(bool handle_signals);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace docstore
