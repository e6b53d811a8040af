// Run-once job started by the scheduler: the latest plan end date into every user's scripts.
#include <exception>
#include <iostream>

#include "Crons/plan_overrun/overrun.h"
#include "utils/store_links.h"

int main() {
  try {
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    // Taken for the limit routine, which this run does not call.
    store_links::Get_Redis_Conn();
    int skipped = plan_overrun::refresh(db, std::cout, std::cerr);
    std::cout.flush();
    if (skipped > 0) {
      std::cerr << plan_overrun::kProgram << ": " << skipped << " users skipped" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << plan_overrun::kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
