// tradex_ticks: the TradeX market-data feed (PM2 "tradex_ticks").
// Settings: TRADEX_HOST, TRADEX_USER_ID, TRADEX_APP_KEY, TRADEX_SECRET_KEY, TRADEX_REST_PORT,
// TRADEX_WS_PORT, TRADEX_CA_FILE, TRADEX_LOGIN_TIMEOUT_MS (handler.h), and the store settings.
// The contract masters are read from the working directory.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "DataFeed/tradex_ticks/handler.h"
#include "core/log/log.h"
#include "utils/store_links.h"

int main() {
  using namespace tradex_ticks;
  core::log::set_thread_name("MainThread");
  // SIGINT is taken by one thread; every thread started later (the store clients' too) inherits
  // the blocked mask, so none of them can be killed by it.
  sigset_t interrupt_signal;
  sigemptyset(&interrupt_signal);
  sigaddset(&interrupt_signal, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt_signal, nullptr);

  auto log = feed_logger();
  std::atomic<OptimizedWebSocketHandler*> running{nullptr};
  std::atomic<bool> done{false};
  std::thread signals([&] {
    core::log::set_thread_name("SignalHandler");
    timespec step{0, 200'000'000};
    while (!done) {
      if (sigtimedwait(&interrupt_signal, nullptr, &step) != SIGINT) continue;
      OptimizedWebSocketHandler* h = running.load();
      if (!h) std::_Exit(1);  // an interrupt while the handler is built ends the program
      h->interrupt();
    }
  });
  int status = 0;
  try {
    store_links::init();
    Settings settings = settings_from_env();
    SystemClock clock;
    OptimizedWebSocketHandler handler(
        Stores{store_links::Get_Mongo_Conn(), store_links::Get_Mongo_Conn_Live(), store_links::Get_Redis_Conn()},
        std::move(settings), clock);
    running = &handler;
    const int ended = run_main(handler);
    // Workers still running end with the process; no destructor runs under them.
    log->flush();
    std::_Exit(ended);
  } catch (const std::exception& e) {
    log->error("tradex_ticks: {}", e.what());
    status = 1;
  }
  done = true;
  signals.join();
  log->flush();
  return status;
}
