// Test helper: initialises store_links in a process of its own and reports the outcome, so that
// the tests can try environments and `.env` files that a process can only meet once.
//   store_links_probe init    -> "ok", or "error: <what>" and status 1
//   store_links_probe redis   -> after init, one GET on the local Redis: "value", "nil" or
//                                "transport" / "server"
//   store_links_probe trade   -> after init, the trade database's name
#include <cstdio>
#include <exception>
#include <string>

#include "utils/store_links.h"

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "init";
  try {
    store_links::init();
    if (what == "redis") {
      try {
        auto v = store_links::Get_Redis_Conn().get("probe");
        std::printf("%s\n", v ? "value" : "nil");
      } catch (const core::redis::Error& e) {
        std::printf("%s\n", e.transport() ? "transport" : "server");
      }
    } else if (what == "trade") {
      std::printf("%s\n", store_links::Get_Mongo_Conn().name().c_str());
    } else {
      std::printf("ok\n");
    }
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
  return 0;
}
