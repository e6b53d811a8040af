// noren_ingest_bench [--seconds S] [--sizes 1000,3000,9000] [--tick-ms 250]
// For each instrument count: the NorenWS stand-in streams every subscribed token each tick
// interval; one websocket client hands every frame to the feed's message handler, and the
// feed's 5 time-series and 3 live-price workers write into a fresh docstore. Prints ticks per
// second into LivePrice and the tick series, the lag from a tick's arrival to its LivePrice
// write (median, p99), ticks and price updates dropped at the full queues, the store commands
// per second (each insert and each LivePrice bulk is one), CPU and peak memory
// of this process (stand-in, handler and workers; docstore runs apart and is not counted).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "DataFeed/noren_ticks/storage.h"
#include "core/log/log.h"
#include "core/py/py.h"
#include "core/testing/testing.h"
#include "peers/noren_ws/noren_ws.h"
#include "core/testing/test_pki.h"

using namespace noren_ticks;
using Steady = std::chrono::steady_clock;

namespace {

// Satisfies the Broker interface the Feed is constructed with. Lookups answer with an empty
// document and the other calls do nothing, so the benchmark needs no broker account.
class NoBroker : public Broker {
 public:
  core::Document get_session(const std::string&, const std::string&) override { return {}; }
  core::Document invalid_sess(const std::string&, const std::string&) override { return {}; }
  core::Document createSession(const std::string&, const std::string&) override { return {}; }
  void Aliceblue(const std::string&, const std::string&) override {}
  void get_contract_master(const std::string&) override {}
  void mail_thread_start() override {}
};

using testing_support::percentile;
using testing_support::self_cpu_seconds;
using testing_support::self_max_rss_mb;

// Results of one size. Rates are per second of measured time, lags are in milliseconds, and cpu is
// CPU seconds per elapsed second, so 1.5 means one and a half cores. The drop counts are
// differences over the measured window. rss is the process's peak, so a later size cannot show
// less than an earlier one.
struct Figures {
  double lp_rate, tick_rate, lag_p50, lag_p99, cpu, frames_rate, handler_us, commands;
  int64_t dropped, price_dropped;
  long rss;
};

// Measures one instrument count from fresh servers to joined threads. Ticks come from a websocket
// client or, with direct set, from a loop that fills the feed's queues itself; either way they run
// on the loop thread while this thread warms up, takes baselines, sleeps through the window and
// subtracts. Locals are captured by reference in callbacks and threads, so the loop has to be
// joined and the workers stopped before returning.
Figures run(int instruments, int seconds, int tick_ms, bool direct, const testing_support::Pki& pki) {
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{}, {"--sync=never"}}};
  testing_support::RedisServer redis_server;
  core::mongo::Client client(docstore.uri());
  core::redis::Pool redis("127.0.0.1", redis_server.port());
  SystemClock clock;
  NoBroker broker;
  Feed f(client.database("trade"), client.database("live"), redis, clock, broker);
  f.TD = 1;
  f.username = "BENCH";
  f.sha256_encryption2 = login_token("SID-BENCH");

  // Guards arrivals, lags and lp_writes, which are shared between the thread that receives ticks,
  // the LivePrice write callback and the measuring thread.
  std::mutex mu;
  // Per token, the prices that arrived and are not yet in LivePrice, oldest first.
  std::map<int64_t, std::deque<std::pair<double, Steady::time_point>>> arrivals;
  std::vector<double> lags;
  int64_t lp_writes = 0;
  StorageOptions o;
  // Far longer than a default run, so the periodic monitor does not come due inside the window.
  o.monitor_interval = std::chrono::hours(1);
  o.on_liveprice_written = [&](const std::vector<PriceUpdate>& us) {
    auto now = Steady::now();
    std::lock_guard lk(mu);
    lp_writes += static_cast<int64_t>(us.size());
    for (auto& u : us) {
      const core::Value* p = u.fields.get("Price");
      if (!p) continue;
      // The written price, and every older one it replaced, reached LivePrice now.
      auto it = arrivals.find(u.token);
      // Arrivals are recorded just while measuring, so a token first written during warm-up has no
      // entry yet.
      if (it == arrivals.end()) continue;
      auto& q = it->second;
      // Matches on exact equality of the doubles. With 50000.00, 50000.05 and 50000.10 waiting, a
      // write of 50000.05 yields two lags and leaves 50000.10 in the queue. A price that arrived
      // before measuring began is not found and gives no lag.
      auto hit = std::find_if(q.begin(), q.end(), [&](auto& a) { return a.first == p->as_double(); });
      if (hit == q.end()) continue;
      for (auto a = q.begin(); a != std::next(hit); ++a)
        lags.push_back(std::chrono::duration<double, std::milli>(now - a->second).count());
      q.erase(q.begin(), std::next(hit));
    }
  };
  MongoStorage storage(f, o);
  // The feed gets a plain pointer to this local, set before the loop thread starts delivering
  // ticks.
  f.storage = &storage;

  peers::noren_ws::ServerOptions so;
  so.cert_file = pki.server_cert;
  so.key_file = pki.server_key;
  so.session_id = "SID-BENCH";
  so.user = "BENCH";
  so.tick_interval = std::chrono::milliseconds(tick_ms);
  std::optional<peers::noren_ws::Server> server;
  // Stays empty in direct mode; the later checks of server rely on that.
  if (!direct) server.emplace(so);
  std::vector<std::string> tokens;
  std::string channel;
  for (int i = 0; i < instruments; i++) {
    std::string t = std::to_string(100000 + i);
    tokens.push_back(t);
    if (server) server->set_level(t, 50000.0 + i);  // wide price range: a price rarely repeats within a run
    channel += channel_entry("NSE", t);
  }
  storage.CreateView(tokens);

  // Updated on the loop thread and read by the measuring thread, hence atomic.
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> handler_ns{0};
  std::atomic<bool> measuring{false}, producing{true};
  core::ws::Options wo;
  wo.ca_file = pki.ca_cert;
  core::ws::App::Callbacks cb;
  cb.on_open = [&](core::ws::App& ws) {
    // Workers start before the connect message goes out, so they are already running when the
    // first tick arrives.
    storage.start_worker_threads(5, 3);
    ws.send(connect_message(f));
  };
  bool subscribed = false;
  cb.on_message = [&](core::ws::App& ws, const std::string& text) {
    auto send = [&](const std::string& s) { ws.send(s); };
    // The first message containing "ck" is taken as the reply to the connect message. It triggers
    // one subscription for the whole channel string and returns early, so it is neither counted as
    // a frame nor passed to the handler.
    if (!subscribed && text.find("\"ck\"") != std::string::npos) {
      subscribed = true;
      ws.send(subscribe_message(channel));
      return;
    }
    // The arrival is stored before the handler sees the frame; otherwise a worker could write the
    // price before there was an entry to match. This extra parse lies outside the handler's timing
    // but does count in the process's CPU figure.
    if (measuring) {
      core::Value m = core::py::json_loads(text);
      const core::Document& d = m.as_document();
      const core::Value* tk = d.get("tk");
      const core::Value* lp = d.get("lp");
      // A frame without both a token and a price cannot lead to a matching price write, so no
      // arrival is recorded.
      if (tk && lp) {
        int64_t token = tk->is_string() ? std::stoll(tk->as_string()) : tk->integer();
        double price = lp->is_string() ? std::stod(lp->as_string()) : lp->number();
        std::lock_guard lk(mu);
        arrivals[token].emplace_back(price, Steady::now());
      }
    }
    frames++;
    auto h0 = Steady::now();
    on_message(f, text, send);
    handler_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - h0).count();
  };
  cb.on_close = [&](core::ws::App&, std::optional<int>, std::optional<std::string>) { storage.stop_worker_threads(); };
  std::shared_ptr<core::ws::App> app;
  std::thread loop;
  if (!direct) {
    app = std::make_shared<core::ws::App>(server->url(), cb, wo);
    loop = std::thread([&] {
      core::log::set_thread_name("MainThread");
      app->run_forever();
    });
  } else {
    // The handler's hand-over without the websocket: every token each interval, offered
    // without waiting as the handler does.
    storage.start_worker_threads(5, 3);
    loop = std::thread([&] {
      core::log::set_thread_name("MainThread");
      for (uint64_t round = 0; producing; round++) {
        // The deadline is set before the round's work, so that work is part of the interval. A
        // round that overruns is followed at once by the next, and lost time is not made up: the
        // tick rate then falls below the nominal one.
        auto next = Steady::now() + std::chrono::milliseconds(tick_ms);
        auto ts = core::clock::naive_datetime(core::clock::to_india(core::clock::now()));
        for (int i = 0; i < instruments && producing; i++) {
          // The price moves by 0.05 a round: instrument 2 in round 3 gets 50002.15. It returns to
          // its start after 1,000 rounds, which is 250 seconds at the default interval, so within
          // a default run a price identifies its arrival.
          double price = 50000.0 + i + static_cast<double>(round % 1000) * 0.05;
          int64_t token = 100000 + i;
          if (measuring) {
            std::lock_guard lk(mu);
            arrivals[token].emplace_back(price, Steady::now());
          }
          frames++;
          core::Document tick{
              {"tk", tokens[i]}, {"timestamp", ts}, {"lp", core::py::repr_float(price)}, {"v", std::to_string(round)}};
          // A full queue refuses the tick instead of blocking. The drop is counted here because
          // the message handler is not part of this path.
          if (!f.TICK_QUEUE.try_put(std::move(tick))) {
            std::lock_guard lk(f.STATS_LOCK);
            f.STATS.ticks_dropped++;
          }
          // The arrival of a refused price stays queued until a newer price of the same token is
          // written, and its lag then runs up to that write.
          if (!f.LIVEPRICE_QUEUE.try_put(PriceUpdate{token, core::Document{{"Price", price}}})) {
            std::lock_guard lk(f.STATS_LOCK);
            f.STATS.liveprice_dropped++;
          }
        }
        std::this_thread::sleep_until(next);
      }
    });
  }

  // Warm-up: every token subscribed and ticking.
  if (server)
    peers::noren_ws::Server::wait_for([&] { return server->subscribed().size() == tokens.size(); },
                                      std::chrono::seconds(60));
  // In direct mode this pause is the whole warm-up; ticks flow during it but measuring is still
  // false.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The counters are cumulative and already include the warm-up, so their values are kept here and
  // subtracted after the window.
  int64_t processed0, dropped0, price_dropped0, writes0, frames0 = frames, handler0 = handler_ns;
  {
    std::lock_guard lk(f.STATS_LOCK);
    processed0 = f.STATS.ticks_processed;
    dropped0 = f.STATS.ticks_dropped;
    price_dropped0 = f.STATS.liveprice_dropped;
  }
  {
    std::lock_guard lk(mu);
    writes0 = lp_writes;
  }
  double cpu0 = self_cpu_seconds();
  const int64_t commands0 = client.commands_sent();
  auto t0 = Steady::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  // Rates divide by the time that really passed, since the sleep may last longer than asked.
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  double cpu = self_cpu_seconds() - cpu0;
  Figures r{};
  {
    std::lock_guard lk(f.STATS_LOCK);
    r.tick_rate = (f.STATS.ticks_processed - processed0) / elapsed;
    r.dropped = f.STATS.ticks_dropped - dropped0;
    r.price_dropped = f.STATS.liveprice_dropped - price_dropped0;
  }
  {
    std::lock_guard lk(mu);
    r.lp_rate = (lp_writes - writes0) / elapsed;
    r.lag_p50 = percentile(lags, 0.5);
    r.lag_p99 = percentile(lags, 0.99);
  }
  r.frames_rate = (frames - frames0) / elapsed;
  r.commands = static_cast<double>(client.commands_sent() - commands0) / elapsed;
  // Average nanoseconds per frame turned into microseconds: 200,000,000 ns over 4,000 frames is 50
  // us. Direct mode never adds to handler_ns, so it shows 0.
  r.handler_us = frames > frames0 ? (handler_ns - handler0) / 1000.0 / (frames - frames0) : 0;
  r.cpu = cpu / elapsed;
  r.rss = self_max_rss_mb();
  // Ends the direct loop, while close ends the websocket one. The loop is joined before the
  // workers stop, so no producer is left when the queues lose their consumers.
  producing = false;
  if (app) app->close();
  loop.join();
  storage.stop_worker_threads();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"NorenWS feed ingest benchmark"};
  int seconds = 10, tick_ms = 250;
  std::string sizes = "1000,3000,9000";
  cli.add_option("--seconds", seconds, "measured seconds per size");
  cli.add_option("--sizes", sizes, "instrument counts");
  cli.add_option("--tick-ms", tick_ms, "stand-in tick interval per instrument");
  bool direct = false;
  cli.add_flag("--direct", direct, "offer ticks straight to the feed's queues (no websocket, no message handler)");
  CLI11_PARSE(cli, argc, argv);
  // Keeps the feed's messages below warning level out of the table and the timings.
  feed_logger()->set_level(spdlog::level::warn);
  // Holds the certificate files that each run opens by path, so it must live until the last size
  // is done.
  testing_support::TempDir tmp;
  auto pki = testing_support::make_test_pki(tmp.path());
  std::printf("%s\n", direct ? "ticks offered straight to the queues"
                             : "ticks from the NorenWS stand-in through the message handler");
  std::printf("%-11s %10s %11s %12s %14s %11s %11s %9s %13s %11s %6s %7s\n", "instruments", "ticks/s", "handler us",
              "LivePrice/s", "series ticks/s", "lag p50 ms", "lag p99 ms", "dropped", "price dropped", "commands/s",
              "CPU", "RSS MB");
  std::stringstream ss(sizes);
  // Sizes run one after another in the order given. An item that is not a number makes std::stoi
  // throw, which ends the program.
  for (std::string s; std::getline(ss, s, ',');) {
    int n = std::stoi(s);
    Figures r = run(n, seconds, tick_ms, direct, pki);
    std::printf("%-11d %10.0f %11.1f %12.0f %14.0f %11.1f %11.1f %9lld %13lld %11.0f %5.0f%% %7ld\n", n, r.frames_rate,
                r.handler_us, r.lp_rate, r.tick_rate, r.lag_p50, r.lag_p99, static_cast<long long>(r.dropped),
                static_cast<long long>(r.price_dropped), r.commands, r.cpu * 100, r.rss);
    // Shows a finished row at once, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
}
