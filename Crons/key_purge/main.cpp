// Run-once job started by the scheduler: empties the local Redis except the market-open flag.
#include <exception>
#include <iostream>

#include "Crons/key_purge/purge.h"
#include "utils/store_links.h"

int main() {
  try {
    key_purge::purge(store_links::Get_Redis_Conn(), std::cout);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "key_purge: " << e.what() << std::endl;
    return 1;
  }
}
