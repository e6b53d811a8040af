// Run-once job started by the scheduler: stops pattern and scalping scripts past their contract.
#include <exception>
#include <iostream>

#include "Crons/lapse_sweep/sweep.h"
#include "utils/store_links.h"

int main() {
  try {
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    core::redis::Pool& r = store_links::Get_Redis_Conn();
    int skipped = lapse_sweep::run(db, r, std::cout, std::cerr);
    std::cout.flush();
    if (skipped > 0) {
      std::cerr << lapse_sweep::kProgram << ": " << skipped << " documents skipped" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << lapse_sweep::kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
