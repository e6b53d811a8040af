// maturity_roll: run-once job started by the scheduler; rolls expired scripts and admin templates
// to the next contract. Exits 1 when any script or template was skipped or the run failed.
#include <exception>
#include <iostream>

#include "Crons/maturity_roll/roll.h"
#include "utils/store_links.h"

int main() {
  try {
    store_links::init();
    auto o = maturity_roll::run(store_links::Get_Mongo_Conn(), store_links::Get_Redis_Conn(), std::cout, std::cerr);
    if (o.skipped) {
      std::cerr << maturity_roll::kProgram << ": " << o.skipped << " scripts or templates skipped" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << maturity_roll::kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
