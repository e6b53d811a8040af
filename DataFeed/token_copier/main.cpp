// token_copier: run-once job started by the scheduler; asks the web panel to copy the broker
// session. Setting: WEB_PANEL_CA_FILE (trusted CA certificates for an https panel; empty: the
// system store).
#include <exception>
#include <iostream>

#include "DataFeed/token_copier/copier.h"
#include "utils/store_links.h"

int main() {
  try {
    store_links::init();
    // A panel that never got the day's session must show in the scheduler, not only in the log.
    return token_copier::run(store_links::Get_Mongo_Conn(), std::cout, store_links::setting("WEB_PANEL_CA_FILE", ""))
               ? 0
               : 1;
  } catch (const std::exception& e) {
    std::cerr << "token_copier: " << e.what() << std::endl;
    return 1;
  }
}
