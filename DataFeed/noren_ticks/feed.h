#pragma once
// The session and subscription side of the NorenWS feed ("alice-feed"): start-up with the admin
// broker session and contract masters, the connection loop with night and weekend pauses and
// back-off, the connection events and alerts, the subscribe messages and the tick intake onto the
// queues that the storage workers drain (tick_queue.h).
//
// All state lives in one Feed object; every function takes it, and the Feed carries its store
// handles, clock, broker and storage side, so tests inject each of them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <spdlog/logger.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DataFeed/noren_broker/broker.h"
#include "DataFeed/noren_broker/contract_table.h"
#include "DataFeed/noren_broker/masters.h"
#include "DataFeed/noren_broker/requests.h"
#include "DataFeed/noren_ticks/tick_queue.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"
#include "core/ws/ws.h"

namespace noren_ticks {

using TimePoint = core::clock::TimePoint;

// ---- Small facilities -----------------------------------------------------------------------

// A one-way flag that sleepers can wait on.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits at most d; true when the flag is set.
  bool wait_for(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The feed's clock: the India wall time of now() and pauses that end early on a stop request.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Pauses d (nothing when d <= 0); returns true when `stop` was set (the pause then ends early).
  virtual bool sleep(std::chrono::nanoseconds d, const Event& stop) = 0;
};
// core::clock::now() and real waits.
class SystemClock : public Clock {
 public:
  TimePoint now() override;
  bool sleep(std::chrono::nanoseconds d, const Event& stop) override;
};

// India wall time of an instant with microseconds, weekday Monday 0.
struct LocalTime {
  core::clock::IndiaTime date_time;  // to the millisecond
  int64_t micros_of_day = 0;         // 0 .. 86'399'999'999
  int weekday = 0;
};
LocalTime local(TimePoint t);
// The instant of h:m:s on the India date of t.
TimePoint at_time_of_day(TimePoint t, int h, int m, int s);
// Python's str() of a time and a datetime: "HH:MM:SS" / "YYYY-MM-DD HH:MM:SS", with ".ffffff"
// when the microseconds are not zero.
std::string time_text(TimePoint t);
std::string datetime_text(TimePoint t);

// The feed's log: "<asctime> - [<thread name>] - <LEVEL> - <message>" to standard error, INFO.
std::shared_ptr<spdlog::logger> feed_logger();

// ---- Peers: the broker's session calls and SDK, and the storage side -----------------------

using noren_broker::Broker;
using noren_broker::LocalBroker;

struct Feed;

// The storage side of the program: its worker pools drain the two queues into MongoDB.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void start_worker_threads(int num_timeseries_workers, int num_liveprice_workers) = 0;
  virtual void stop_worker_threads() = 0;  // safe when none run, and twice in a row
  virtual void CreateView(const std::vector<std::string>& view_tokens) = 0;
  virtual void data_watchdog() = 0;  // body of the "DataWatchdog" thread; returns on shutdown
};

// Stand-in for the storage workers until they land: its workers take entries off the queues and
// only count them; CreateView records the tokens it was given; the watchdog only waits for the
// shutdown request.
class CountingStorage : public Storage {
 public:
  explicit CountingStorage(Feed& feed) : feed_(feed) {}
  ~CountingStorage() override;
  void start_worker_threads(int num_timeseries_workers, int num_liveprice_workers) override;
  void stop_worker_threads() override;
  void CreateView(const std::vector<std::string>& view_tokens) override;
  void data_watchdog() override;

  int64_t ticks_taken() const { return ticks_taken_; }
  int64_t prices_taken() const { return prices_taken_; }
  size_t running_workers() const;
  std::vector<std::vector<std::string>> view_calls() const;
  size_t start_calls() const { return start_calls_; }

 private:
  Feed& feed_;
  mutable std::mutex mu_;
  std::vector<std::thread> timeseries_, liveprice_;
  std::vector<std::vector<std::string>> views_;
  std::atomic<int64_t> ticks_taken_{0}, prices_taken_{0};
  std::atomic<size_t> start_calls_{0};
};

// ---- State ------------------------------------------------------------------------------------

struct Stats {
  int64_t ticks_processed = 0;
  int64_t ticks_dropped = 0;
  int64_t queue_full_count = 0;
  int64_t liveprice_dropped = 0;  // price updates the full LivePrice queue refused
  double last_report_time = 0;
};

using noren_broker::ContractRow;
using noren_broker::ContractTable;

enum Index { NF = 0, BN, FN, MN, BK, SS, kIndexCount };

struct IndexState {
  bool sub = true;  // strikes still to be subscribed
  std::optional<int64_t> prev_atm;
};

struct Feed {
  Feed(core::mongo::Database db, std::optional<core::mongo::Database> dblp, core::redis::Pool& r, Clock& clock,
       Broker& broker);

  // Stores and peers.
  core::mongo::Database db;
  std::optional<core::mongo::Database> dblp;
  core::redis::Pool& r;
  Clock& clock;
  Broker& broker;
  Storage* storage = nullptr;  // set before the connection loop runs
  std::shared_ptr<spdlog::logger> log;

  // Queues and counters.
  TickQueue TICK_QUEUE{kTickQueueCapacity};
  PriceQueue LIVEPRICE_QUEUE{kLivePriceQueueCapacity};
  std::mutex STATS_LOCK;
  Stats STATS;
  std::atomic<double> LAST_DATA_TIME{0.0};
  Event STOP_THREADS;

  // Clock state, fixed at start-up.
  TimePoint now{};
  int weekday = 0;
  std::optional<TimePoint> STime1;
  int TD = 0;

  // Subscriptions (callback thread only).
  std::vector<std::string> TokenList;
  std::vector<std::string> ViewTokenList;
  // (exchange, token) of every AST_ request served by this process: the broker forgets them with
  // their connection, so each connection's initial subscription is followed by them.
  std::vector<std::pair<std::string, std::string>> requested;
  IndexState index[kIndexCount];
  // When the on-demand check last found no request: it lists again only 100 ms later. Elapsed
  // time, not the wall clock (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] { return std::chrono::steady_clock::now(); };
  std::optional<std::chrono::steady_clock::time_point> last_empty_request_scan;

  // Broker session.
  std::string username;
  std::string api_key;
  std::string session_id;          // secret: never logged
  std::string sha256_encryption2;  // the NorenWS login token: secret, never logged

  // Contract tables, futures tokens and expiry lists.
  ContractTable nfodata, bfodata, MCXdata;
  int64_t NFToken = 0, BNToken = 0, FNToken = 0, MNToken = 0, BKToken = 0, SSToken = 0, GoldToken = 0, SilverToken = 0;
  std::vector<std::string> ExpN, ExpBN, ExpFN, ExpMN, ExpBK, ExpSS;

  // Connection.
  Event shutdown_event;
  std::mutex callback_mutex;  // serialises the websocket callbacks and the interrupt sequence
  void set_ws_app(std::shared_ptr<core::ws::App> app);
  std::shared_ptr<core::ws::App> ws_app() const;

 private:
  mutable std::mutex ws_mu_;
  std::shared_ptr<core::ws::App> ws_app_;
};

// ---- Start-up -------------------------------------------------------------------------------

// A start-up step that ends the program with exit status 1 (after its error line was logged).
class StartupExit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// State set-up: empties LivePrice and fixes `now` and `weekday`.
void state_setup(Feed& f);
// The broker session and the login token (steps 1-10); throws StartupExit.
void session_startup(Feed& f);
// Contract masters: refresh the files of NFO, NSE, BFO, MCX (download when missing or not of the
// start-up date), rewrite Raroduviru_<EXCH> from each file once it has been read in full, and
// build the tables, futures tokens and expiry lists. Throws StartupExit when a table the feed
// needs cannot be made.
void load_contract_masters(Feed& f, const std::string& dir = ".");
using noren_broker::CsvFile;
using noren_broker::make_table;
using noren_broker::read_csv_file;
// Futures tokens and expiry lists from the tables; throws StartupExit when a future is missing.
void pick_futures(Feed& f);

using noren_broker::login_token;
using noren_broker::sha256_hex;

// ---- Messages we send -------------------------------------------------------------------------

// {"susertoken": ..., "t": "c", "actid": "<user>_API", "uid": "<user>_API", "source": "API"}
std::string connect_message(const Feed& f);
// {"k": channel, "t": "t", "m": "compact_marketdata"}
std::string subscribe_message(const std::string& channel);
// "<exchange>|<token>#"
std::string channel_entry(const std::string& exchange, const std::string& token);
// The exchanges a request key or a source document may name.
bool known_exchange(std::string_view exchange);

// ---- Connection events ------------------------------------------------------------------------

// The alert rule: records an alert of `type` in SystemFlags when more than 900 s passed since
// the newest record of that type; true when it was due.
bool apply_alert_rule(Feed& f, const std::string& type);
void on_open(Feed& f, core::ws::App& ws);
void on_close(Feed& f, std::optional<int> code, std::optional<std::string> msg);
void on_error(Feed& f, const std::string& error);
// The interrupt sequence; the shutdown steps run even when the alert record cannot be written.
void signal_handler(Feed& f, int signum);

// ---- Subscriptions ----------------------------------------------------------------------------

// The decimal text of a token value (Python's int() of the value); throws on anything else.
std::string token_text(const core::Value& v);
std::string build_initial_channel_and_views(Feed& f);
// The channel of the requests in Feed::requested that TokenList lacks ("" when none).
std::string requested_channel(const Feed& f);
// Serves the AST_<EXCH>_<Token> requests; `send` sends one text frame. The keys are listed with
// SCAN (KEYS would stall the Redis server every engine shares); after a listing that found none,
// calls within the next kRequestScanInterval return at once, so a request waits at most that long
// (given a frame to run on). What it sent is kept in Feed::requested.
inline constexpr std::chrono::milliseconds kRequestScanInterval{100};
void CheckNewScript(Feed& f, const std::function<void(const std::string&)>& send);

// ---- Messages we receive ----------------------------------------------------------------------

void on_message(Feed& f, const std::string& message, const std::function<void(const std::string&)>& send);
// The ATM strike step for one parsed message.
void atm_step(Feed& f, const core::Document& data, const std::function<void(const std::string&)>& send);
// ATM(p, g): g times p / g rounded to the nearest whole number, ties to even.
using noren_broker::atm_of;

// ---- Connection loop --------------------------------------------------------------------------

struct LoopCounters {
  double retry_delay = 5;
  int retry_count = 0;
  int successful_connections = 0;
};
inline constexpr double kMinRetryDelay = 5;
inline constexpr double kMaxRetryDelay = 60;

// One connection: builds the application for the URL with the four callbacks and runs it.
using Connector = std::function<void(Feed& f, const std::string& url)>;
// The real connector: core::ws::App with pings every 15 s (5 s time-out, payload "keepalive").
Connector websocket_connector(core::ws::Options base_options);

// The next wake-up of the weekend and outside-window pauses: the run-window start (08:59:58) of
// the next weekday (today's when it is still ahead on a weekday).
TimePoint next_weekday_start(TimePoint now);
void sleep_until_next_0855(Feed& f);
// End of the night pause: the run-window start of the same day.
TimePoint night_wake_time(TimePoint now);
bool in_night_window(TimePoint t);
bool in_run_window(TimePoint t);

// The back-off after a returned run: grows the delay from the fourth attempt on; returns the
// log message.
std::string backoff_after_return(LoopCounters& c);
// The back-off after a failed attempt.
std::string backoff_after_error(LoopCounters& c);

// The main sequence from the end of start-up to the final clean-up: start test, loop, clean-up.
// The watchdog thread is started by the caller.
void run_feed(Feed& f, const std::string& url, const Connector& connect);
// The loop itself, until shutdown_event is set.
void connection_loop(Feed& f, const std::string& url, const Connector& connect, LoopCounters& c);

}  // namespace noren_ticks
