// reversal_views: replaces the four Golden strategy views in the trade database, run once.
// Output goes to standard output only; the first failure ends the run with the failed step on
// standard error and exit status 1.
#include <cstdio>
#include <exception>
#include <iostream>

#include "BackendExec/reversal_views/views.h"
#include "core/log/log.h"
#include "utils/store_links.h"

int main() {
  core::log::set_thread_name("MainThread");
  const char* step = "initialising the store connections";
  try {
    store_links::init();
    step = "obtaining the trade database";
    const core::mongo::Database& db = store_links::Get_Mongo_Conn();
    reversal_views::run(db, std::cout);
  } catch (const reversal_views::StepError& e) {
    std::cerr << "reversal_views failed while " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "reversal_views failed while " << step << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
