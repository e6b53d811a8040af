// Shared facilities of the feed: events, the clock, time texts, the log, messages we send and the
// counting stand-in of the storage side.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "DataFeed/noren_ticks/feed.h"
#include "core/log/log.h"
#include "core/py/py.h"

namespace noren_ticks {

// The flag changes under the mutex, so a waiter that has just tested it and is about to block
// cannot miss the wake-up. Notifying after the unlock spares woken threads from blocking again on
// mu_.
void Event::set() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}
void Event::clear() {
  std::lock_guard lk(mu_);
  set_ = false;
}
bool Event::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}
// The predicate is tested before blocking and after each wake-up, so an event already set returns
// at once and a spurious wake-up goes back to waiting. On time-out the result is the flag's value
// at that moment.
bool Event::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return set_; });
}

TimePoint SystemClock::now() { return core::clock::now(); }
bool SystemClock::sleep(std::chrono::nanoseconds d, const Event& stop) {
  if (d.count() <= 0) return stop.is_set();
  return stop.wait_for(d);
}

LocalTime local(TimePoint t) {
  LocalTime l;
  l.date_time = core::clock::to_india(t);
  l.weekday = l.date_time.weekday;
  // India is 330 minutes ahead of UTC: 18:30:00 UTC is 66,600 s into the day, plus 19,800 s makes
  // 86,400 s, so micros_of_day becomes 0, midnight in India.
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() +
               int64_t{330} * 60 * 1'000'000;
  const int64_t day = int64_t{86'400} * 1'000'000;
  // % keeps the sign of its left operand, so an instant before the epoch needs the second step: us
  // = -1 gives -1, then 86'399'999'999.
  l.micros_of_day = ((us % day) + day) % day;
  return l;
}

TimePoint at_time_of_day(TimePoint t, int h, int m, int s) {
  return core::clock::start_of_india_day(t) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

namespace {
// The six digits are zero-padded: 5 microseconds give ".000005", while a whole second gives no
// suffix at all.
std::string micro_suffix(int64_t micros_of_day) {
  int64_t f = micros_of_day % 1'000'000;
  if (f == 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(f));
  return buf;
}
}  // namespace

std::string time_text(TimePoint t) {
  LocalTime l = local(t);
  // The fraction comes from micros_of_day because date_time stops at the millisecond.
  return core::clock::format(l.date_time, "%H:%M:%S") + micro_suffix(l.micros_of_day);
}
std::string datetime_text(TimePoint t) {
  LocalTime l = local(t);
  return core::clock::format(l.date_time, "%Y-%m-%d %H:%M:%S") + micro_suffix(l.micros_of_day);
}

namespace {
class FeedFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const char* level = core::log::level_name(msg.level);
    // The logger is synchronous, so this runs on the thread that logs and the name is the
    // caller's; an asynchronous logger would format on its own thread.
    std::string line = core::log::asctime(msg.time) + " - [" + core::log::thread_name() + "] - " + level + " - ";
    dest.append(line.data(), line.data() + line.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // spdlog clones a formatter when it hands it to several sinks; this one has no state, so a new
  // instance is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<FeedFormatter>(); }
};
}  // namespace

std::shared_ptr<spdlog::logger> feed_logger() {
  // A function-local static is built once even when threads race to the first call, so each Feed
  // shares this logger and its sink.
  static std::shared_ptr<spdlog::logger> log = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("noren_ticks", sink);
    l->set_formatter(std::make_unique<FeedFormatter>());
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return log;
}

Feed::Feed(core::mongo::Database db_, std::optional<core::mongo::Database> dblp_, core::redis::Pool& r_, Clock& clock_,
           Broker& broker_)
    : db(std::move(db_)), dblp(std::move(dblp_)), r(r_), clock(clock_), broker(broker_), log(feed_logger()) {
  now = clock.now();
  weekday = local(now).weekday;
  STATS.last_report_time = std::chrono::duration<double>(now.time_since_epoch()).count();
}

void Feed::set_ws_app(std::shared_ptr<core::ws::App> app) {
  std::lock_guard lk(ws_mu_);
  ws_app_ = std::move(app);
}
// Returns a shared copy, so the caller's App stays alive even if set_ws_app replaces it meanwhile.
// The result is null before the first App is published and after set_ws_app(nullptr).
std::shared_ptr<core::ws::App> Feed::ws_app() const {
  std::lock_guard lk(ws_mu_);
  return ws_app_;
}

std::string connect_message(const Feed& f) { return noren_broker::login_message(f.username, f.sha256_encryption2); }

std::string subscribe_message(const std::string& channel) {
  core::Document d{{"k", channel}, {"t", "t"}, {"m", "compact_marketdata"}};
  return core::py::json_dumps(core::Value(std::move(d)));
}

std::string channel_entry(const std::string& exchange, const std::string& token) {
  return exchange + "|" + token + "#";
}

bool known_exchange(std::string_view e) { return e == "NSE" || e == "NFO" || e == "BFO" || e == "MCX" || e == "CDS"; }

// ---- The counting stand-in of the storage side ----

CountingStorage::~CountingStorage() { stop_worker_threads(); }

void CountingStorage::start_worker_threads(int n_ts, int n_lp) {
  std::lock_guard lk(mu_);
  start_calls_++;
  // The vectors keep a thread until stop_worker_threads joins it, even one that has already ended,
  // so a second start needs a stop in between.
  if (!timeseries_.empty() || !liveprice_.empty()) {
    feed_.log->warn(
        "Workers already exist! TimeSeries: {}, LivePrice: {}. Skipping worker creation to prevent memory leak.",
        timeseries_.size(), liveprice_.size());
    return;
  }
  // Must come before the threads start: a worker that finds the flag still set leaves its loop
  // without taking an entry.
  feed_.STOP_THREADS.clear();
  for (int i = 0; i < n_ts; i++) {
    timeseries_.emplace_back([this, i] {
      core::log::set_thread_name("TimeSeriesWorker-" + std::to_string(i));
      while (!feed_.STOP_THREADS.is_set()) {
        // The 100 ms limit bounds how long an idle worker takes to notice STOP_THREADS. An empty e
        // is a time-out; an e that holds an empty entry is the end marker.
        auto e = feed_.TICK_QUEUE.get_for(std::chrono::milliseconds(100));
        if (!e) continue;
        if (!*e) break;  // end marker
        ticks_taken_++;
      }
    });
  }
  for (int i = 0; i < n_lp; i++) {
    liveprice_.emplace_back([this, i] {
      core::log::set_thread_name("LivePriceWorker-" + std::to_string(i));
      while (!feed_.STOP_THREADS.is_set()) {
        auto e = feed_.LIVEPRICE_QUEUE.get_for(std::chrono::milliseconds(100));
        if (!e) continue;
        if (!*e) break;
        prices_taken_++;
      }
    });
  }
}

void CountingStorage::stop_worker_threads() {
  std::lock_guard lk(mu_);
  // The flag goes up first, then the queues are emptied to make room for one end marker per
  // worker. Entries still queued are discarded uncounted. If a marker finds no room within its
  // second, the flag still ends the worker.
  feed_.STOP_THREADS.set();
  feed_.TICK_QUEUE.clear();
  feed_.LIVEPRICE_QUEUE.clear();
  for (size_t i = 0; i < timeseries_.size(); i++) feed_.TICK_QUEUE.put_for(std::nullopt, std::chrono::seconds(1));
  for (size_t i = 0; i < liveprice_.size(); i++) feed_.LIVEPRICE_QUEUE.put_for(std::nullopt, std::chrono::seconds(1));
  for (auto& t : timeseries_) t.join();
  for (auto& t : liveprice_) t.join();
  timeseries_.clear();
  liveprice_.clear();
  // A worker that left because of the flag has not taken its marker. With two such workers two
  // markers remain, and they would end the next workers as soon as those start.
  feed_.TICK_QUEUE.clear();
  feed_.LIVEPRICE_QUEUE.clear();
  feed_.STOP_THREADS.clear();
}

void CountingStorage::CreateView(const std::vector<std::string>& view_tokens) {
  std::lock_guard lk(mu_);
  views_.push_back(view_tokens);
}

void CountingStorage::data_watchdog() {
  // The 15 s only split the wait into slices; setting shutdown_event wakes it at once.
  while (!feed_.shutdown_event.wait_for(std::chrono::seconds(15))) {
  }
}

size_t CountingStorage::running_workers() const {
  std::lock_guard lk(mu_);
  // Counts threads not yet joined, so a worker that has ended still counts until
  // stop_worker_threads.
  return timeseries_.size() + liveprice_.size();
}

std::vector<std::vector<std::string>> CountingStorage::view_calls() const {
  std::lock_guard lk(mu_);
  return views_;
}

}  // namespace noren_ticks
