// Run-once job started by the scheduler: stops the scripts of users whose wallet is negative.
#include <exception>
#include <iostream>

#include "Crons/overdraft_halt/halt.h"
#include "utils/store_links.h"

int main() {
  try {
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    core::redis::Pool& r = store_links::Get_Redis_Conn();
    int missed = overdraft_halt::run(db, r, std::cout, std::cerr);
    std::cout.flush();
    if (missed > 0) {
      std::cerr << overdraft_halt::kProgram << ": " << missed << " scripts or users not stopped" << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << overdraft_halt::kProgram << ": " << e.what() << std::endl;
    return 1;
  }
}
