// The handler's construction, start, the connection with its callbacks, and stop.
#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

OptimizedWebSocketHandler::OptimizedWebSocketHandler(Stores stores, Settings settings_, Clock& clock_)
    : db(std::move(stores.db)),
      dblp(std::move(stores.dblp)),
      r(stores.r),
      clock(clock_),
      log(feed_logger()),
      settings(std::move(settings_)),
      WSURL("ws://" + settings.host + ":" + std::to_string(settings.ws_port)) {
  connection_options.idle_timeout = kIdleLimit;
  token_ = get_auth_token();
  build_connection_values();
  STime1 = core::clock::start_of_india_day(clock.now()) + std::chrono::hours(8) + std::chrono::minutes(59);
  load_market_data();
  // Emptied only now: a start whose login or masters failed (and PM2 repeats it) must not wipe
  // the prices the other feed keeps in the same collection.
  db.collection("LivePrice").delete_many({});
  setup_token_metadata();
  setup_pipelines();
}

OptimizedWebSocketHandler::~OptimizedWebSocketHandler() {
  shutdown.set();
  if (auto w = ws()) w->close();
  std::lock_guard lk(threads_mu_);
  threads_.clear();  // joins
}

void OptimizedWebSocketHandler::build_connection_values() {
  // The token goes into the query as it is: the vendor expects it unescaped.
  websocket_url_ = WSURL + "?apitoken=" + token_;
  headers_ = {{"UserID", settings.user}, {"Token", token_}};
}

std::string OptimizedWebSocketHandler::scrub(std::string text) const {
  for (const std::string* secret : {&token_, &settings.appkey, &settings.secretkey}) {
    if (secret->empty()) continue;
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 3))
      text.replace(at, secret->size(), "***");
  }
  return text;
}

std::shared_ptr<core::ws::App> OptimizedWebSocketHandler::ws() const {
  std::lock_guard lk(ws_mu_);
  return ws_;
}

std::vector<std::string> OptimizedWebSocketHandler::thread_names() const {
  std::lock_guard lk(threads_mu_);
  std::vector<std::string> names;
  for (const auto& t : threads_) names.push_back(t->name());
  return names;
}

void OptimizedWebSocketHandler::start_worker(std::string name, std::function<void()> body) {
  auto w = std::make_unique<Worker>(std::move(name), std::move(body));
  std::lock_guard lk(threads_mu_);
  threads_.push_back(std::move(w));
}

void OptimizedWebSocketHandler::start() {
  log->info("Starting WebSocket handler...");
  refresh_collection_cache();
  start_worker("subscription", [this] { subscription_processor(); });
  start_worker("perf_monitor", [this] { enhanced_performance_monitor(); });
  for (int i = 0; i < kNumDbWorkers; i++) start_worker("db_worker_" + std::to_string(i), [this, i] { db_worker(i); });
  for (int i = 0; i < kNumTickProcessors; i++)
    start_worker("tick_processor_" + std::to_string(i), [this, i] { tick_processor(i); });
  run_websocket();
}

void OptimizedWebSocketHandler::run_websocket() {
  // One connection per pass: a reconnect is the next pass, never a nested call.
  while (true) {
    reconnect_ = false;
    core::ws::App::Callbacks cb;
    cb.on_open = [this](core::ws::App& a) { on_open(a); };
    cb.on_message = [this](core::ws::App& a, const std::string& m) { on_message(a, m, false); };
    cb.on_binary = [this](core::ws::App& a, std::string m) { on_message(a, std::move(m), true); };
    cb.on_error = [this](core::ws::App& a, const std::string& e) { on_error(a, e); };
    cb.on_close = [this](core::ws::App& a, std::optional<int> c, std::optional<std::string> m) {
      on_close(a, c, std::move(m));
    };
    core::ws::Options opts = connection_options;
    opts.headers = headers_;
    opts.ping_interval = std::chrono::milliseconds(0);  // the vendor pings; we only answer
    auto app = std::make_shared<core::ws::App>(websocket_url_, std::move(cb), opts);
    {
      std::lock_guard lk(ws_mu_);
      ws_ = app;
    }
    if (interrupted()) return;  // interrupt() read the previous connection
    app->run_forever();
    if (!reconnect_ || interrupted()) return;
    auto refused = app->refused_status();
    if (refused && (*refused == 401 || *refused == 403)) {
      // The token was refused: a new one, or every reconnect of the day is refused alike.
      try {
        token_ = get_auth_token();
        build_connection_values();
      } catch (const std::exception&) {
        // Logged by the login; the old token stays and the next refusal tries again.
      }
    }
  }
}

void OptimizedWebSocketHandler::on_message(core::ws::App&, std::string message, bool binary) {
  if (!tick_queue.try_put(TickItem{clock.now(), std::move(message), binary})) {
    std::lock_guard lk(metrics_lock);
    metrics.dropped++;
  }
}

void OptimizedWebSocketHandler::on_error(core::ws::App&, const std::string& error) {
  log->error("WebSocket error: {}", scrub(error));
}

void OptimizedWebSocketHandler::on_close(core::ws::App&, std::optional<int>, std::optional<std::string> close_msg) {
  log->info("WebSocket closed: {}", close_msg ? scrub(*close_msg) : std::string("None"));
  if (interrupted()) return;
  if (!in_trading_window(clock.now())) return;
  log->info("Attempting to reconnect...");
  if (clock.sleep(kReconnectDelay, interrupted_)) return;
  reconnect_ = true;
}

void OptimizedWebSocketHandler::stop() {
  log->info("Shutting down WebSocket handler...");
  shutdown.set();
  if (auto w = ws()) w->close();
  std::vector<Worker*> workers;
  {
    std::lock_guard lk(threads_mu_);
    for (auto& t : threads_) workers.push_back(t.get());
  }
  for (Worker* w : workers) w->wait_for(kStopWait);  // one still running is left to the exit
  log->info("Shutdown complete");
}

void OptimizedWebSocketHandler::interrupt() {
  interrupted_.set();
  if (auto w = ws()) w->close();
}

}  // namespace tradex_ticks
