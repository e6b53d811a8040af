// noren_ticks: the NorenWS market-data feed (PM2 "alice-feed").
// Settings: NOREN_WS_HOST (host[:port] of the websocket endpoint), NOREN_WS_CA_FILE (trusted CA
// certificates; empty: the system store), and those of the broker layer (DataFeed/noren_broker/broker.h).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "DataFeed/noren_broker/broker.h"
#include "DataFeed/noren_ticks/feed.h"
#include "DataFeed/noren_ticks/storage.h"
#include "core/log/log.h"
#include "utils/store_links.h"

namespace {
// From the stop signal to the end of the program, whatever the store does.
constexpr auto kStopLimit = std::chrono::seconds(10);
}  // namespace

int main() {
  using namespace noren_ticks;
  core::log::set_thread_name("MainThread");
  // SIGINT and SIGTERM are taken by one thread, which runs the interrupt sequence serialised with
  // the websocket callbacks; every thread started later inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto log = feed_logger();
  try {
    store_links::init();
    SystemClock clock;
    noren_broker::LocalBroker broker = noren_broker::LocalBroker::from_settings(log);
    Feed f(store_links::Get_Mongo_Conn(), store_links::Get_Mongo_Conn_Live(), store_links::Get_Redis_Conn(), clock,
           broker);
    MongoStorage storage(f);
    f.storage = &storage;
    state_setup(f);
    try {
      session_startup(f);
      load_contract_masters(f, ".");
    } catch (const StartupExit&) {
      return 1;
    }
    log->info("Initial setup complete. Moving to connection loop.");
    f.set_ws_app(nullptr);

    std::atomic<bool> done{false};
    Event stopping;  // a stop signal came, or the connection loop ended
    // Ends the program when the stop outlasts its limit: a store that does not answer holds the
    // interrupt alert, the watchdog's check or a worker's write for its driver time-outs.
    std::thread guard([&] {
      core::log::set_thread_name("StopGuard");
      while (!stopping.wait_for(std::chrono::hours(1))) {
      }
      std::this_thread::sleep_for(kStopLimit);
      auto [ticks, prices] = storage.unstored();
      log->warn(
          "Stop took over {}s (the store does not answer): ending now, {} ticks and {} live-price updates not stored",
          kStopLimit.count(), ticks + static_cast<int64_t>(f.TICK_QUEUE.size()),
          prices + static_cast<int64_t>(f.LIVEPRICE_QUEUE.size()));
      log->flush();
      std::fflush(stdout);
      _exit(0);
    });
    std::thread signals([&] {
      core::log::set_thread_name("SignalHandler");
      timespec step{0, 200'000'000};
      while (!done) {
        int sig = sigtimedwait(&stop_signals, nullptr, &step);
        if (sig == SIGINT || sig == SIGTERM) {
          stopping.set();
          std::lock_guard lk(f.callback_mutex);
          signal_handler(f, sig);
        }
      }
    });
    std::thread watchdog([&] {
      core::log::set_thread_name("DataWatchdog");
      storage.data_watchdog();
    });
    log->info("✅ DataWatchdog thread started");

    core::ws::Options options;
    options.ca_file = store_links::setting("NOREN_WS_CA_FILE", "");
    std::string url = "wss://" + store_links::setting("NOREN_WS_HOST", "127.0.0.1:9443") + "/NorenWS/";
    int status = 0;
    try {
      run_feed(f, url, websocket_connector(options));
    } catch (const std::exception& e) {
      log->error("Feed stopped: {}", e.what());
      status = 1;
    }
    f.shutdown_event.set();
    stopping.set();
    done = true;
    signals.join();
    watchdog.join();
    if (size_t n = storage.stragglers())
      log->warn("{} storage workers still wait on the store; ending without them", n);
    // Ends without tearing down: a worker left waiting on the store still uses the storage, and
    // closing the clients of a store that does not answer waits for the driver's time-outs.
    log->flush();
    std::fflush(stdout);
    _exit(status);
  } catch (const std::exception& e) {
    log->error("Feed start-up failed: {}", e.what());
    return 1;
  }
}
