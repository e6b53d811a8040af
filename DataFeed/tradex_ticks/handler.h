#pragma once
// The TradeX market-data feed ("tradex_ticks"): one OptimizedWebSocketHandler holds the whole feed.
// It logs in at the vendor's REST API for an API token, loads the contract masters, holds one
// websocket connection at a time (plain ws://, as the vendor speaks it) with the token in the query
// and the handshake headers, queues every received frame for the tick processors, and reconnects
// 5 s after every close inside the trading window (Monday to Saturday, 08:59:58 to 23:59:00 India
// time, both included).
//
// Threads: the caller of start() (the program's main thread) runs the connection and its four
// callbacks, one at a time; start() first starts fourteen named worker threads in this order: the
// subscription processor, the performance monitor, database writers 0-7, tick processors 0-3.
// Every worker loop ends once `shutdown` is set; stop() waits at most 5 s for each.
//
// Failures: the constructor catches nothing (a failed login or master load fails it); the
// callbacks log and go on; start() and run_websocket() pass on what they cannot handle.
//
// Subscriptions: every opening sends the index futures and the initial subscription set (the
// futures, the strategy scripts' tokens, the open option legs and open Golden trades), then the
// tokens asked for through AST_<EXCH>_<Token> keys on earlier connections; the subscription
// thread serves strike-window requests that the at-the-money triggers queue and those keys, which
// other programs leave in Redis. Every subscription is one JSON text frame
// {"a": "full", "x": <segment>, "v": [integer tokens]}. An opening whose initial set fails (the
// store) closes its connection, and a connection silent for kIdleLimit is given up: either way
// the next connection subscribes everything again.
//
// Storage: four tick processors take the frames off tick_queue in batches of at most 200 within
// 0.05 s, parse them, group the records by token key, run the at-the-money triggers and put one
// DbItem on db_queue; text frames go to handle_control_message after the put. While db_queue and
// the writers hold kQueuedRecordLimit records (the store is behind), a batch's ticks are left out
// of the tick series and counted instead, and its newest prices wait for the next flush. Eight
// writers gather up to 10 items (or what they hold after 0.5 s) and write the newest price of
// each token to LivePrice, then each token's records to its time-series collection in the live
// database (created once, the collection cache remembering each collection's time field).
// LivePrice never moves backwards: its writes go one flush at a time and a token's fields are
// written only when their tick is newer, by _id, than the last one written for it. A price of 0
// is never written.
// A batch that fails three times is dropped with one ERROR line. A token whose collection keeps
// another feed's ticks (another time field) gets none of ours, logged once; other refused
// inserts are logged with their count at most once a minute per token.
//
// Files: handler.cpp (construction, start, the connection and its callbacks, stop), login.cpp
// (settings and get_auth_token), packet.cpp (the market packet), masters.cpp (contract masters,
// index futures and expiry lists), window.cpp (events, workers, the trading window, main's steps),
// opening.cpp (subscription messages, on_open, the initial set, control messages), scripts.cpp
// (tokens of scripts and open legs), requests.cpp (the subscription thread and Redis requests),
// strikes.cpp (at-the-money triggers and strike windows), views.cpp (candle views), ticks.cpp
// (tick processors and batch processing), writes.cpp (writers, their flush, the collection cache),
// monitor.cpp (performance monitor and token metadata).
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "DataFeed/noren_broker/contract_table.h"
#include "DataFeed/noren_broker/tick_store.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/queue/bounded_queue.h"
#include "core/redis/redis.h"
#include "core/value/value.h"
#include "core/ws/ws.h"

namespace tradex_ticks {

using TimePoint = core::clock::TimePoint;
using noren_broker::ContractRow;
using noren_broker::ContractTable;

// The program's logger "tradex_ticks": "%(asctime)s - tradex_ticks - LEVEL - message" on standard
// error, INFO and above, each line written whole.
std::shared_ptr<spdlog::logger> feed_logger();

// ---- Clock and events ------------------------------------------------------------------------

// A one-way flag that sleepers can wait on.
class Event {
 public:
  void set();
  bool is_set() const;
  // Waits at most d; true when the flag is set.
  bool wait_for(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The feed's clock: now() and pauses that end early when `wake` is set.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Pauses d; true when `wake` was set (the pause then ends early).
  virtual bool sleep(std::chrono::nanoseconds d, const Event& wake) = 0;
};
class SystemClock : public Clock {
 public:
  TimePoint now() override { return core::clock::now(); }
  bool sleep(std::chrono::nanoseconds d, const Event& wake) override { return wake.wait_for(d); }
};

// Monday to Saturday and today's 08:59:58.000000 <= t <= today's 23:59:00.000000, India time.
bool in_trading_window(TimePoint t);

// ---- Settings and login ----------------------------------------------------------------------

inline constexpr int kRestPort = 30001;
inline constexpr int kWsPort = 30005;

// The vendor settings (.env): TRADEX_HOST, TRADEX_USER_ID, TRADEX_APP_KEY and TRADEX_SECRET_KEY
// (required; the last two are secrets), TRADEX_REST_PORT, TRADEX_WS_PORT, TRADEX_CA_FILE (the CA
// that signs the login's certificate; empty: the system store), TRADEX_LOGIN_TIMEOUT_MS.
struct Settings {
  std::string host;
  std::string user;
  std::string appkey;     // secret
  std::string secretkey;  // secret
  int rest_port = kRestPort;
  int ws_port = kWsPort;
  std::string ca_file;
  std::chrono::milliseconds login_timeout{15000};
  std::string masters_dir = ".";  // where NFO.csv, BFO.csv and MCX.csv are read
};
// Throws store_links::SettingError naming a missing setting (never its value).
Settings settings_from_env();

// A failed login; its text never carries a key or a token.
class LoginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// One POST to https://<host>:<rest port>/TradeXApi/v1/Login with {"user_id", "app_key",
// "secret_key", "source": "web"} within the login time limit; returns data.token of a 200 answer.
// Logs "Authentication successful", or "Authentication failed: <status>" and then "Error getting
// auth token: <error>"; throws LoginError. No retry.
std::string get_auth_token(const Settings& settings, spdlog::logger& log);

// ---- Packets and queue items -----------------------------------------------------------------

inline constexpr size_t kPacketSize = 196;
// The tick record of one market packet: the 20 members TCode ... SellDepths in order, prices
// divided by 100 as doubles, LTT and LUT as "HH:MM:SS"; nullopt for fewer than 196 bytes (bytes
// after the 196th are ignored). Integers are Int32 unless they need 64 bits.
std::optional<core::Document> parse_market_packet(std::string_view data);
// The time of day of a count of seconds since midnight, "HH:MM:SS", taken modulo one day
// (negative counts too); reads no clock.
std::string seconds_to_datetime(int64_t seconds);

// One received frame, stamped on arrival.
struct TickItem {
  TimePoint received;   // the instant of arrival; stored as India wall time without a zone
  std::string message;  // the frame's bytes or text, unchanged
  bool binary = false;
};
// {type: index name, atm: strike}.
struct SubscriptionRequest {
  std::string type;
  int64_t atm = 0;
};
// The unit of work of the database writers: one batch's tick records per token key (in batch
// order), and the last record of each token.
struct DbItem {
  std::map<std::string, std::vector<core::Document>> token_data;
  std::map<std::string, core::Document> live_updates;
};
// The tick records an item holds, its live updates included.
size_t record_count(const DbItem& item);
// The order of a record's live price: its _id in milliseconds (a record without one first).
int64_t order_key(const core::Document& record);

inline constexpr size_t kTickQueueCapacity = 100000;
inline constexpr size_t kDbQueueCapacity = 50000;
inline constexpr size_t kSubscriptionQueueCapacity = 1000;
inline constexpr int kNumDbWorkers = 8;
// Helper threads of each database writer ("db_writer_<i>.<j>"): the tokens of a flush inserted
// side by side, as each insert is a round trip to the store.
inline constexpr int kSeriesWritersPerDbWorker = 4;
inline constexpr int kNumTickProcessors = 4;
inline constexpr std::chrono::seconds kReconnectDelay{5};
inline constexpr std::chrono::seconds kStopWait{5};

inline constexpr size_t kTickBatchSize = 200;
inline constexpr double kTickWindow = 0.05;  // seconds a tick processor gathers a batch
inline constexpr std::chrono::milliseconds kTickWait{10};
inline constexpr size_t kDbFlushItems = 10;
inline constexpr double kDbFlushAfter = 0.5;  // seconds since the last flush
inline constexpr std::chrono::milliseconds kDbWait{100};
inline constexpr size_t kLivePriceChunk = 1000;
inline constexpr int kBatchAttempts = 3;  // a batch failing this often is dropped
inline constexpr std::chrono::seconds kMonitorInterval{30};
// Tick records db_queue and the writers' buffers may hold together (about 1.7 kB each: some
// 170 MB, 1.2 s of 80,000 packets/s). A batch that would pass it, or find db_queue full, is not
// queued: its ticks are left out of the tick series and counted, and its newest price per token
// waits for the next flush of any writer.
inline constexpr int64_t kQueuedRecordLimit = 100'000;
// A connection from which no frame (data or the vendor's pings) has come for this long is given
// up and the next one opened: a peer gone without closing is never noticed otherwise.
inline constexpr std::chrono::seconds kIdleLimit{60};
inline constexpr std::chrono::seconds kCacheRefreshInterval{300};
inline constexpr const char* kTimeField = "_id";  // of this feed's tick collections

struct Metrics {
  int64_t processed = 0;
  int64_t dropped = 0;
  int64_t db_writes = 0;
  std::optional<TimePoint> last_tick_time;
  int64_t series_dropped = 0;  // ticks left out of the tick series at kQueuedRecordLimit
};

// A worker thread that stop() can wait for with a time limit.
class Worker {
 public:
  Worker(std::string name, std::function<void()> body);
  ~Worker();  // joins
  const std::string& name() const { return name_; }
  bool wait_for(std::chrono::nanoseconds d);  // true once the body has returned

 private:
  std::string name_;
  std::shared_ptr<Event> done_;
  std::thread thread_;
};

// Seconds on a steady clock, for the batching rules; tests bring their own.
using Seconds = std::function<double()>;
double steady_seconds();

// One tick processor until shutdown: gathers up to 200 items within 0.05 s (a wait of 0.01 s
// without one ends the batch early) and hands them to process. A failed hand-over is logged
// ("Error in tick processor <id>: <error>") and the batch kept and topped up for the next one;
// after its third failure it is dropped with one ERROR line.
void run_tick_processor(core::BoundedQueue<TickItem>& queue, const Event& shutdown,
                        const std::function<void(const std::vector<TickItem>&)>& process, spdlog::logger& log,
                        int processor_id, const Seconds& now = steady_seconds);
// What a database writer reports besides its flushes.
struct DbWorkerHooks {
  std::function<void(const std::vector<DbItem>&)> release;  // the buffer was written or dropped
  std::function<bool()> pending;                            // prices wait to be written besides it
};
// One database writer until shutdown: takes one item per pass (waiting at most 0.1 s) and hands
// the buffer to flush at 10 items, or when more than 0.5 s passed since the last flush and it
// holds any (or prices are pending). A failed flush is logged ("Error in DB worker <id>:
// <error>") and offered again; after its third failure the buffer is dropped with one ERROR line.
// What is held at shutdown is not written.
void run_db_worker(core::BoundedQueue<DbItem>& queue, const Event& shutdown,
                   const std::function<void(const std::vector<DbItem>&)>& flush, spdlog::logger& log, int worker_id,
                   const Seconds& now = steady_seconds, const DbWorkerHooks& hooks = {});

// The LivePrice fields of a tick record: Price (LTP, else the mid of BuyDepths and SellDepths when
// both are above 0), BidPrice (BuyDepths), AskPrice (SellDepths), as doubles, those it can. A
// value of 0 is no quote and counts as missing: no field is ever 0.
core::Document prepare_live_update(const core::Document& data);
// A creation error that says the name is taken ("already exists", "namespace exists", any case).
bool says_exists(const std::string& error_text);

// ---- Subscription messages -------------------------------------------------------------------

// The segment code of an exchange ("NFO" NseFO, "NSE" NseCm, "MCX" MCX, "BFO" BseFO); nullopt for
// any other.
std::optional<std::string> segment_code(std::string_view exchange);
// {"a": "full", "x": "<segment>", "v": [t1, t2]}: a blank after each comma and colon, nothing else.
std::string subscription_message(const std::string& segment, const std::vector<int64_t>& tokens);
// (exchange, token) pairs grouped by exchange, the exchanges in order of first appearance.
std::vector<std::pair<std::string, std::vector<int64_t>>> by_exchange(
    const std::vector<std::pair<std::string, int64_t>>& tokens);

// The four token lists of an initial subscription, sent in this order.
struct SegmentLists {
  std::vector<int64_t> FNO_Tokens, NSE_Tokens, MCX_Tokens, BFO_Tokens;
};

// The six indices with at-the-money triggers and strike windows, in the trigger's order.
enum class Index { NIFTY, BANKNIFTY, FINNIFTY, MIDCPNIFTY, SENSEX, BANKEX };
inline constexpr int kNumIndices = 6;
// The one-minute candle pipeline over a tick collection whose time field is _id.
core::Array pipeline_1M();

// ---- Contract masters ------------------------------------------------------------------------

// The contract-master tables, index futures (earliest, second, third: none where the index lists
// fewer) and option-expiry lists; written only while the handler is built, read without a lock.
struct MarketData {
  ContractTable nfodata, bfodata, MCXdata;
  int64_t NFToken = 0, BNToken = 0, FNToken = 0, MNToken = 0, SSToken = 0, BKToken = 0, GoldToken = 0;
  std::optional<int64_t> NFToken_next, NFToken_next2, BNToken_next, BNToken_next2, FNToken_next, FNToken_next2,
      MNToken_next, MNToken_next2, SSToken_next, SSToken_next2, BKToken_next, BKToken_next2;
  // Entries are "Expiry Date" texts or none: ExpN, ExpBK, ExpSS [weekly, monthly 1, 2, 3];
  // ExpBN, ExpFN, ExpMN [monthly 1, 2, 3].
  using ExpiryList = std::vector<std::optional<std::string>>;
  ExpiryList ExpN, ExpBN, ExpFN, ExpMN, ExpBK, ExpSS;
};
// Reads NFO.csv, BFO.csv (its "Option Type" trimmed, a missing one "") and MCX.csv from dir, each
// in "Expiry Date" order, picks the futures (NFO "XX"; BFO "XX" or ""; MCX GOLD "FUTCOM"), then
// the expiry lists with today taken from now. Throws for a missing or unreadable file, a missing
// column, an index or GOLD without a future, a NIFTY expiry that is no date.
void load_market_data(MarketData& m, const std::string& dir, TimePoint now);
// NIFTY's weekly entry is its nearest expiry on or after today's date; BANKEX's and SENSEX's their
// earliest listed one; the monthlies are the index's futures expiries.
void setup_expiry_dates(MarketData& m, TimePoint now);

// ---- The handler -----------------------------------------------------------------------------

struct Stores {
  core::mongo::Database db;    // trade database
  core::mongo::Database dblp;  // live database
  core::redis::Pool& r;        // local Redis
};

class OptimizedWebSocketHandler : public MarketData {
 public:
  // The construction, in order: the store handles; the settings; get_auth_token(), then
  // websocket_url and headers; the queues, lists and per-index fields; load_market_data(); only
  // then LivePrice is emptied (a start that fails leaves both feeds' prices alone); the metrics;
  // setup_token_metadata(); setup_pipelines(). Catches nothing.
  OptimizedWebSocketHandler(Stores stores, Settings settings, Clock& clock);
  ~OptimizedWebSocketHandler();  // sets shutdown and joins every worker
  OptimizedWebSocketHandler(const OptimizedWebSocketHandler&) = delete;
  OptimizedWebSocketHandler& operator=(const OptimizedWebSocketHandler&) = delete;

  // tradex_ticks::get_auth_token with the handler's settings and log.
  std::string get_auth_token();
  // tradex_ticks::load_market_data from the settings' folder, today from the clock.
  void load_market_data();
  void setup_expiry_dates();

  // Logs "Starting WebSocket handler...", refreshes the collection cache, starts the fourteen
  // workers and runs run_websocket() on the calling thread; returns when that returns.
  void start();
  // One connection after another on websocket_url with headers, until a close outside the window
  // or an interrupt; flat call depth however many reconnects. After a handshake refused with
  // HTTP 401 or 403 it logs in again and rebuilds websocket_url and headers (a login that fails
  // keeps the old token; the next refusal tries again).
  void run_websocket();
  // Clears the six previous strikes (the vendor forgot this connection's windows), sends the NFO
  // and the BFO index futures (the ones unset left out; an empty message not sent), then the
  // initial subscription set one message per non-empty segment, then the AST_ requests of earlier
  // connections that the set lacks ("Subscribed again to <n> requested tokens"). Failures go to
  // the caller; a failure of the initial set also closes the connection, so that the next one
  // builds the set again rather than this one carrying the futures alone.
  void on_open(core::ws::App& ws);
  // Queues (receive time, frame) without waiting; a full queue drops it and counts `dropped`.
  void on_message(core::ws::App& ws, std::string message, bool binary);
  void on_error(core::ws::App& ws, const std::string& error);
  // Logs the close; inside the window logs "Attempting to reconnect...", waits 5 s (cut short by
  // an interrupt) and asks run_websocket for a new connection.
  void on_close(core::ws::App& ws, std::optional<int> close_status_code, std::optional<std::string> close_msg);
  // Sets shutdown, closes ws, waits up to 5 s for each worker in start order.
  void stop();
  // From the signal thread: ends the waits and the connection; run_websocket returns.
  void interrupt();
  bool interrupted() const { return interrupted_.is_set(); }
  const Event& interrupted_event() const { return interrupted_; }
  // The text with the token, the app key and the secret key masked, for log lines.
  std::string scrub(std::string text) const;

  // The seeds (NFO futures; GOLD; SENSEX, BANKEX), TokenList and ViewTokenList started anew with
  // the four NFO futures, add_pattern_scripts, "Created View: [...]" and create_view(ViewTokenList).
  // A failure of the store (not of one row) goes to the caller.
  SegmentLists build_initial_subscriptions();
  // Appends the tokens of live pattern scripts, open option legs, AvailableScript, live
  // scalping scripts and open Golden trades (MomentumPicker_TradeReport: NFO when their Exchange
  // says so, else BFO, as the Golden views choose their contracts) that are not in TokenList yet
  // to TokenList, ViewTokenList and the list of their segment. A bad row is logged with its
  // collection and _id and skipped; a failed read goes to the caller.
  void add_pattern_scripts(const std::string& today_str, std::vector<int64_t>& FNO_Tokens,
                           std::vector<int64_t>& NSE_Tokens, std::vector<int64_t>& MCX_Tokens,
                           std::vector<int64_t>& BFO_Tokens);
  // Appends text to TokenList (and ViewTokenList when view) unless TokenList holds it; true when
  // it was appended. One lock step.
  bool add_token(const std::string& text, bool view);
  // A text frame of the server: the first one of the process (or any empty one) rebuilds the
  // initial set and sends it, Monday to Saturday 08:59:57 to 23:59:00. Logs its failures.
  void handle_control_message(const std::string& message);

  // The subscription thread and its steps.
  void subscription_processor();
  void process_subscription(const SubscriptionRequest& sub_request);
  // Takes the AST_ keys this feed deleted and sends them, with those still pending from a look-up
  // whose send failed; a malformed key is deleted and logged alone. Each token taken is kept in
  // requested_tokens for the openings that follow.
  void check_new_scripts();
  // One message per exchange (first-appearance order); throws when a send fails, leaving what is
  // not sent in pending_requests.
  void subscribe_new_tokens(const std::vector<std::pair<std::string, int64_t>>& tokens);

  // The at-the-money trigger of one tick record: Monday to Saturday 09:14:57 to 15:30:00, the
  // nearest future of an index whose switch is on.
  void check_subscription_triggers(const core::Document& tick_data);
  void check_nifty_subscription(double ltp);
  void check_banknifty_subscription(double ltp);
  void check_finnifty_subscription(double ltp);
  void check_midcpnifty_subscription(double ltp);
  void check_sensex_subscription(double ltp);
  void check_bankex_subscription(double ltp, double bid = 0, double ask = 0);
  void check_index_subscription(Index index, double price);
  // Strike windows: the CE and PE tokens of atm ± K steps and the index's expiries that TokenList
  // lacks, in one message. A failed send clears the index's previous strike and throws.
  void subscribe_nifty_strikes(int64_t atm);
  void subscribe_banknifty_strikes(int64_t atm);
  void subscribe_finnifty_strikes(int64_t atm);
  void subscribe_midcpnifty_strikes(int64_t atm);
  void subscribe_sensex_strikes(int64_t atm);
  void subscribe_bankex_strikes(int64_t atm);
  void subscribe_strikes(Index index, int64_t atm);
  std::atomic<int64_t>& prev_atm(Index index);

  // Candle views: setup_pipelines fills timeframe_pipelines; create_view makes the missing tick
  // collections (time-series, time field _id) and 1M_<token> views, leaving alone a collection of
  // another shape. Listing the collections throws; each creation logs its own failure.
  void setup_pipelines();
  void create_view(const std::vector<std::string>& view_tokens);

  // Sends one text frame on the current connection; throws when there is none or it is not open.
  void send_text(std::string text);

  // The storage pipeline's thread bodies and steps.
  void tick_processor(int processor_id);
  // Before 08:59:00 of the construction day (until the first batch at or after it) a batch is
  // discarded whole. Parses the binary frames (a frame that gives no record is skipped), sets _id
  // to the receive time (India wall time as if UTC), groups by token key, runs the triggers, puts
  // one DbItem (or, past kQueuedRecordLimit or with db_queue full, counts its ticks in
  // series_dropped and leaves its prices in pending_prices), then handles the text frames and
  // counts the batch.
  void process_tick_batch(const std::vector<TickItem>& batch);
  // Puts one batch's item on db_queue, or past kQueuedRecordLimit (or with db_queue full) counts
  // its ticks in series_dropped and keeps its newest prices in pending_prices.
  void queue_db_item(DbItem item);
  void db_worker(int worker_id);
  // Writes a writer's items: the newest record of each token (of the items and of pending_prices,
  // which it takes) to LivePrice in unordered bulks of at most 1000, then each token's records
  // into its tick collection (creating it when the cache lacks it), several tokens at once on the
  // writer's helpers when it has them. Prices go first: they are what the engines wait for. Logs
  // its store failures and returns; a malformed record throws.
  void flush_db_batch(const std::vector<DbItem>& batch_buffer, const core::mongo::Database& dblp,
                      const core::mongo::Database& db, noren_broker::GroupWriters* writers = nullptr);
  // Every 30 s: the queue lines above 80 %, the idle line after 60 s without a batch, and a
  // warning with the count of frames dropped at the full tick queue and of ticks left out of the
  // tick series, when there were any; resets the interval counters.
  void enhanced_performance_monitor();
  // One pass of the monitor after its pause.
  void monitor_pass();
  // The descriptions of the contract-master rows and the seven index labels; a bad row ends the
  // fill with one error line.
  void setup_token_metadata();
  std::string get_token_description(int64_t token) const;
  std::string get_token_description(const std::string& token) const;
  // The live database's names with their time fields, swapped in whole; a failed listing is
  // logged and leaves the cache as it was.
  void refresh_collection_cache();
  // refresh_collection_cache every 300 s until shutdown (nothing starts it).
  void periodic_cache_refresh();
  // The two halves of a flush: the newest record per token key to LivePrice, and each token's
  // records to its tick collection.
  using TokenRecords = std::vector<std::pair<std::string, std::vector<const core::Document*>>>;
  void write_live_prices(const std::vector<std::pair<std::string, const core::Document*>>& newest,
                         const core::mongo::Database& db);
  void write_tick_series(const TokenRecords& token_records, const core::mongo::Database& dblp,
                         noren_broker::GroupWriters* writers);
  void write_token_series(const std::string& token, const std::vector<const core::Document*>& records,
                          const core::mongo::Database& dblp);
  // Runs before each LivePrice bulk is sent, with its number from 0 (tests make one fail).
  std::function<void(size_t)> on_live_price_chunk;
  // Runs after a LivePrice bulk was written, with the token and _id (ms) of each update it carried
  // (measurements only).
  std::function<void(const std::vector<std::pair<int64_t, int64_t>>&)> on_live_prices_written;

  // The current connection (none before the first); any thread.
  std::shared_ptr<core::ws::App> ws() const;
  // Names of the started workers, in start order.
  std::vector<std::string> thread_names() const;
  // The URL with its token; never log it.
  const std::string& websocket_url() const { return websocket_url_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // Options of every connection (headers are set from headers()); tests shorten the time-outs.
  core::ws::Options connection_options;

  // ---- State shared with the workers ----
  core::mongo::Database db, dblp;
  core::redis::Pool& r;
  Clock& clock;
  std::shared_ptr<spdlog::logger> log;
  const Settings settings;
  const std::string WSURL;  // ws://<host>:<ws port>

  core::BoundedQueue<TickItem> tick_queue{kTickQueueCapacity};
  core::BoundedQueue<DbItem> db_queue{kDbQueueCapacity};
  core::BoundedQueue<SubscriptionRequest> subscription_queue{kSubscriptionQueueCapacity};
  std::atomic<int> TD{0};
  TimePoint STime1{};  // today's 08:59:00 at construction

  std::mutex token_lists_lock;  // guards TokenList and ViewTokenList
  std::vector<std::string> TokenList, ViewTokenList;
  std::atomic<bool> NFSub{true}, BNSub{true}, FNSub{true}, MNSub{true}, SSSub{true}, BKSub{true};
  // Previous ATM strikes; kNoAtm when unset.
  static constexpr int64_t kNoAtm = INT64_MIN;
  std::atomic<int64_t> PrevNFATM{kNoAtm}, PrevBNATM{kNoAtm}, PrevFNATM{kNoAtm}, PrevMNATM{kNoAtm}, PrevSSATM{kNoAtm},
      PrevBKATM{kNoAtm};

  std::mutex metrics_lock;  // guards metrics
  Metrics metrics;
  std::map<std::string, std::string> token_metadata;
  Event shutdown;
  std::atomic<bool> initial_subscription_done{false};
  std::vector<std::pair<std::string, core::Array>> timeframe_pipelines;  // fixed after construction
  // AST_ requests taken from Redis whose message has not gone out yet (subscription thread only).
  std::vector<std::pair<std::string, int64_t>> pending_requests;
  // Every (exchange, token) taken from an AST_ request by this process: sent again at each
  // opening, as the vendor forgets a connection's subscriptions with it.
  std::mutex requested_lock;  // guards requested_tokens
  std::vector<std::pair<std::string, int64_t>> requested_tokens;
  // Tick records in db_queue and the writers' buffers (kQueuedRecordLimit).
  std::atomic<int64_t> queued_records{0};
  // The newest record per token key of the batches that were not queued; taken by the next flush.
  std::mutex pending_prices_lock;  // guards pending_prices
  std::map<std::string, core::Document> pending_prices;
  std::mutex collection_cache_lock;  // guards known_collections and foreign_logged
  // Names of the live database, each with its time field ("" for a plain collection or a view).
  std::map<std::string, std::string> known_collections;
  std::set<std::string> foreign_logged;  // tokens whose other-shaped collection was logged
  noren_broker::RefusalLog refusals;
  noren_broker::PriceOrder price_order;

 private:
  void start_worker(std::string name, std::function<void()> body);
  void build_connection_values();

  std::string token_;  // secret; main thread only after construction
  std::string websocket_url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  mutable std::mutex ws_mu_;  // guards ws_
  std::shared_ptr<core::ws::App> ws_;
  mutable std::mutex threads_mu_;  // guards threads_
  std::vector<std::unique_ptr<Worker>> threads_;
  bool reconnect_ = false;  // set by on_close for run_websocket (main thread only)
  Event interrupted_;
};

// ---- The program's steps ---------------------------------------------------------------------

// main's guarded part: waits for the window (one "Outside trading hours. Waiting..." line, tests
// every 60 s) and runs start(); an interrupt logs "Received interrupt signal" and stops, any
// other failure logs "Unexpected error: <text>" and stops. A normal end of start() returns
// without stop(). The program's exit status: 1 after an unexpected error, else 0.
int run_main(OptimizedWebSocketHandler& handler);

}  // namespace tradex_ticks
