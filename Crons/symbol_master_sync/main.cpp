// Run-once job started by the scheduler: the brokers' symbol masters into the trade database.
#include <exception>
#include <iostream>

#include "Crons/symbol_master_sync/job.h"
#include "utils/store_links.h"

int main() {
  try {
    store_links::init();
    core::mongo::Database& db = store_links::Get_Mongo_Conn();
    core::mongo::Database live = symbol_master_sync::live_database();
    return symbol_master_sync::run(db, live, symbol_master_sync::settings_from_env(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "symbol_master_sync: " << e.what() << std::endl;
    return 1;
  }
}
