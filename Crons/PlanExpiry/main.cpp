// Run-once job started by the scheduler: plan end dates for scripts, and stops at service end.
#include <exception>
#include <iostream>

#include "Crons/PlanExpiry/plan_expiry.h"
#include "utils/store_links.h"

int main() {
  try {
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    core::redis::Pool& r = store_links::Get_Redis_Conn();
    int skipped = plan_expiry::run(db, r, std::cerr);
    if (skipped > 0) {
      std::cerr << plan_expiry::kProgram << ": " << skipped << " documents skipped" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << plan_expiry::kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
