// Run-once job started by the scheduler: accounts whose renewal end date has passed go inactive.
#include <exception>
#include <iostream>

#include "Crons/renewal_check/renewal.h"
#include "utils/store_links.h"

int main() {
  try {
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    int skipped = renewal_check::run(db, std::cout, std::cerr);
    std::cout.flush();
    if (skipped > 0) {
      std::cerr << renewal_check::kProgram << ": " << skipped << " profiles skipped" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << renewal_check::kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
