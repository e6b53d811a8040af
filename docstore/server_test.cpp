// The server in process: started and stopped without a client.
#include "docstore/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "docstore/commands.h"
#include "docstore/storage.h"

namespace docstore {
namespace {

// Stopped while its accept waits: the accept's socket belongs to a worker's context, so the
// workers' contexts must outlive the acceptor's (a sanitizer build sees the use after free).
TEST(Server, StopsCleanlyWhileAnAcceptWaits) {
  Store::Options so;
  so.memory = true;
  Store store(so);
  ServerState st;
  st.store = &store;
  st.auth = false;
  for (int round = 0; round < 3; ++round) {
    Server server(st, "127.0.0.1", 0, 2);
    std::thread t([&] { server.run(false); });
    server.stop();
    t.join();
  }
}

}  // namespace
}  // namespace docstore
