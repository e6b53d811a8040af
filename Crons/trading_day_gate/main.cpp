// Run-once job started by the scheduler: keeps the market-open flag in the local Redis.
#include <exception>
#include <iostream>
#include <thread>

#include "Crons/trading_day_gate/gate.h"
#include "utils/store_links.h"

int main() {
  try {
    core::redis::Pool& redis = store_links::Get_Redis_Conn();
    auto calendar = nse_calendar::get_calendar("NSE", store_links::setting("NSE_HOLIDAYS_FILE", ""));
    trading_day_gate::run_check(redis, calendar, core::clock::now(), std::cout,
                                [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "trading_day_gate: " << e.what() << std::endl;
    return 1;
  }
}
