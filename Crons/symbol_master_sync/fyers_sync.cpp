/*
 * Downloads the symbol files on worker threads, turns each symbol into a document and upserts the
 * documents in batches from the calling thread. sync() drives this: a FetchPool runs
 * _fetch_source_data for each URL and queues the parsed files, and sync() takes them one at a
 * time, passes each symbol through _prepare_document and json_value, and fills one bulk that is
 * flushed whenever it is full. The workers share with the caller only the pool's queue, the log
 * and the read-only options. The constructor must have built the unique index on "symbol" before
 * any upsert runs. A failed source, symbol or batch is counted in SyncStats and does not end the
 * run.
 */
#include "Crons/symbol_master_sync/fyers_sync.h"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/clock/clock.h"
#include "core/http/http.h"
#include "core/log/log.h"

namespace symbol_master_sync {

namespace {

const char* const kRule = "============================================================";

// These statuses are worth another attempt; other 4xx and 5xx answers, such as 404, fail the
// source on the first attempt.
bool retried_status(long s) { return s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

// A failure of the HTTP exchange (no connection, time-out, retries spent, an error status).
struct FetchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

// Arrays and objects are converted by recursion, so the result is as deep as the input.
core::Value json_value(const nlohmann::ordered_json& j) {
  using T = nlohmann::ordered_json::value_t;
  switch (j.type()) {
    case T::null:
      return core::Value(nullptr);
    case T::boolean:
      return core::Value(j.get<bool>());
    case T::number_integer:
      return core::Value(j.get<int64_t>());
    // The parser gives every non-negative integer this type, so ordinary values such as a lot size
    // of 75 come through here and are stored as int64. Only values from 2^63 upwards become
    // doubles, which may lose low digits.
    case T::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return core::Value(static_cast<int64_t>(u));
      return core::Value(static_cast<double>(u));
    }
    case T::number_float:
      return core::Value(j.get<double>());
    case T::string:
      return core::Value(j.get_ref<const std::string&>());
    case T::array: {
      core::Array a;
      a.reserve(j.size());
      for (const auto& e : j) a.push_back(json_value(e));
      return core::Value(std::move(a));
    }
    case T::object: {
      core::Document d;
      d.reserve(j.size());
      for (const auto& [k, v] : j.items()) d.append(k, json_value(v));
      return core::Value(std::move(d));
    }
    default:
      return core::Value(nullptr);  // binary and discarded values do not come out of the parser
  }
}

// ---- set-up ----

FyersSymbolMasterSync::FyersSymbolMasterSync(const core::mongo::Database& db, SyncLog& log, FyersOptions options,
                                             const std::string& collection_name)
    : collection_(db.collection(collection_name)), log_(log), options_(std::move(options)) {
  // This needs collection_ and log_, which the initialiser list has already set. If it throws, no
  // synchroniser exists, so sync() cannot run without its indexes.
  _ensure_indexes();
  log_.info("Initialized FyersSymbolMasterSync for collection: " + collection_name);
}

// The unique index on "symbol" lets an upsert match at most one document and find it without a
// scan. Building it fails if the collection already holds two documents with the same symbol, and
// that error is logged and passed on to the caller.
void FyersSymbolMasterSync::_ensure_indexes() {
  try {
    // Default names (keys and directions joined by "_"); symbol_1 first, the upsert key.
    collection_.create_index(core::Document{{"symbol", 1}}, core::Document{{"unique", true}});
    collection_.create_index(core::Document{{"source", 1}});
    collection_.create_index(core::Document{{"exchange", 1}});
    collection_.create_index(core::Document{{"segment", 1}});
    collection_.create_index(core::Document{{"underlying", 1}, {"expiryDate", 1}});
    collection_.create_index(core::Document{{"instrument", 1}, {"exchange", 1}});
    log_.info("\xE2\x9C\x85 Indexes verified/created successfully");
  } catch (const std::exception& e) {
    log_.error(std::string("\xE2\x9D\x8C Error creating indexes: ") + e.what());
    throw;
  }
}

std::string FyersSymbolMasterSync::url_of(const char* path) const { return "https://" + options_.host + path; }

// ---- one download ----

std::optional<nlohmann::ordered_json> FyersSymbolMasterSync::_fetch_source_data(const std::string& source,
                                                                                const std::string& url) {
  log_.info("\xF0\x9F\x93\xA5 Fetching " + source + "...");
  std::string body;
  // The inner try judges one attempt, and the outer one turns the final failure into a log line
  // and nullopt. This runs on a pool thread, where an exception that escaped the thread function
  // would terminate the process.
  try {
    core::http::Request rq;
    rq.url = url;
    rq.ca_file = options_.ca_file;
    rq.timeout = std::chrono::seconds(REQUEST_TIMEOUT);  // connecting, and each wait for data
    rq.timeout_per_read = true;
    rq.max_body = kMaxMasterBytes;
    auto wait = options_.backoff;
    // `retries` counts the attempts after the first. With 3 retries and a backoff of 1000 ms there
    // are up to four requests, with waits of 1, 2 and 4 seconds between them; the last attempt
    // throws instead of waiting.
    for (int attempt = 0;; attempt++) {
      const bool last = attempt >= options_.retries;
      try {
        core::http::Response rs = core::http::perform(rq);
        // The empty branch is deliberate: it leaves the try block and reaches the sleep at the
        // foot of the loop.
        if (retried_status(rs.status) && !last) {
          // retried below
        } else if (retried_status(rs.status)) {
          throw FetchFailure("max retries exceeded with url " + url + " (too many " + std::to_string(rs.status) +
                             " error responses)");
        } else if (rs.status >= 400 && rs.status <= 599) {
          // A FetchFailure is not a core::http::Error, so the catch below does not take it; it
          // leaves the loop and reaches the outer handler without a retry.
          throw FetchFailure(std::to_string(rs.status) + " error for url " + url);
        } else {
          body = std::move(rs.body);
          break;
        }
      } catch (const core::http::Error& e) {
        // Only failures to resolve, connect or carry the exchange through are tried again. Any
        // other kind ends the download at once.
        const bool again = e.kind() == core::http::ErrorKind::Connect || e.kind() == core::http::ErrorKind::Timeout ||
                           e.kind() == core::http::ErrorKind::Transport || e.kind() == core::http::ErrorKind::Resolve;
        if (!again) throw FetchFailure(e.what());
        if (last) throw FetchFailure(std::string("max retries exceeded: ") + e.what());
      }
      // The wait blocks only this worker, so the other downloads go on meanwhile.
      std::this_thread::sleep_for(wait);
      wait *= 2;
    }
  } catch (const FetchFailure& e) {
    log_.error("\xE2\x9D\x8C Failed to fetch " + source + ": " + e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    log_.error("\xE2\x9D\x8C Unexpected error fetching " + source + ": " + e.what());
    return std::nullopt;
  }
  // Parsing comes after the retry loop, so a complete answer with bad JSON fails the source
  // without being fetched again.
  nlohmann::ordered_json data;
  try {
    data = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    log_.error("\xE2\x9D\x8C Invalid JSON from " + source + ": " + e.what());
    return std::nullopt;
  }
  if (!data.is_object()) {
    // Only an object maps symbols to details; anything else is refused here, before any write.
    log_.error("\xE2\x9D\x8C Unexpected error fetching " + source + ": the master file is a JSON " +
               std::string(data.type_name()) + ", not an object");
    return std::nullopt;
  }
  log_.info("\xE2\x9C\x85 Fetched " + with_commas(static_cast<int64_t>(data.size())) + " symbols from " + source);
  return data;
}

// ---- documents and batches ----

core::Document FyersSymbolMasterSync::_prepare_document(const std::string& symbol,
                                                        const nlohmann::ordered_json& details,
                                                        const std::string& source) {
  // Without this check find() would match nothing on a non-object, and the symbol would get a
  // document whose fourteen looked-up fields are all null.
  if (!details.is_object()) throw std::invalid_argument("the details are a JSON " + std::string(details.type_name()));
  // Each pair is the stored field, then the member of the file it is read from; for example
  // "lotSize" is filled from "minLotSize". The order here is the order of the fields in the
  // document.
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"fyToken", "fyToken"},       {"exToken", "exToken"},         {"exchange", "exchangeName"},
      {"segment", "segment"},       {"instrument", "exInstType"},   {"underlying", "underSym"},
      {"expiryDate", "expiryDate"}, {"strikePrice", "strikePrice"}, {"optionType", "optType"},
      {"lotSize", "minLotSize"},    {"tickSize", "tickSize"},       {"shortName", "short_name"},
      {"symbolDesc", "symbolDesc"}, {"currency", "currencyCode"},
  };
  core::Document d;
  // One symbol, the fourteen fields of the table, the source and the time make 17.
  d.reserve(17);
  d.append("symbol", symbol);
  for (const auto& [field, member] : kFields) {
    auto it = details.find(member);
    // An absent member is stored as null, not left out. As the document is applied with $set, a
    // value from an earlier run is then overwritten and does not linger.
    d.append(field, it == details.end() ? core::Value(nullptr) : json_value(*it));
  }
  d.append("source", source);
  // cleanup_old_sources measures age by this date. It also changes from run to run, so a matched
  // document normally counts as modified even when its other fields are the same.
  d.append("lastUpdated", core::clock::to_datetime(core::clock::now()));
  return d;
}

// nullopt keeps a refused batch apart from one that succeeded but changed nothing, which returns
// {0, 0}.
std::optional<std::pair<int64_t, int64_t>> FyersSymbolMasterSync::_process_bulk_batch(core::mongo::Bulk& bulk_ops) {
  try {
    core::mongo::BulkResult r = bulk_ops.execute();
    return std::make_pair(r.upserted, r.modified);
  } catch (const std::exception& e) {
    log_.error(std::string("\xE2\x9D\x8C Bulk write error: ") + e.what());
    return std::nullopt;
  }
}

// ---- the run ----

namespace {

// The download threads and the queue of their finished files.
class FetchPool {
 public:
  using Result = std::pair<std::string, std::optional<nlohmann::ordered_json>>;
  // The workers hold a reference to `sync` and a pointer to this pool, so both must stay in place
  // until the destructor has joined the threads.
  FetchPool(FyersSymbolMasterSync& sync, std::vector<std::pair<std::string, std::string>> tasks)
      : tasks_(std::move(tasks)) {
    for (int w = 0; w < MAX_WORKERS; w++)
      threads_.emplace_back([this, &sync, w] {
        core::log::set_thread_name("fyers-fetch-" + std::to_string(w + 1));
        for (;;) {
          size_t i;
          {
            // The lock covers only the claim of an index. The download runs outside it, otherwise
            // the files would be fetched one after another; tasks_ is const and can be read
            // unlocked.
            std::lock_guard lk(mu_);
            if (next_ >= tasks_.size()) return;
            i = next_++;
          }
          // The source name travels with the result because files finish in any order. A failed
          // download is queued too, as nullopt, so each task yields one result for the consumer to
          // count on.
          Result r{tasks_[i].first, sync._fetch_source_data(tasks_[i].first, tasks_[i].second)};
          std::lock_guard lk(mu_);
          done_.push_back(std::move(r));
          cv_.notify_all();
        }
      });
  }
  ~FetchPool() {  // the pool closes only once every download has ended
    // This also runs when sync() leaves its block through an exception. Destroying a thread that
    // is still joinable would terminate the process.
    for (auto& t : threads_) t.join();
  }
  size_t size() const { return tasks_.size(); }
  // Blocks until a result is there. Call it no more than size() times, since a further call would
  // wait for a result that nobody will add.
  Result next() {
    std::unique_lock lk(mu_);
    // The predicate covers both a result queued before the wait began and a spurious wake-up.
    cv_.wait(lk, [&] { return !done_.empty(); });
    Result r = std::move(done_.front());
    done_.pop_front();
    return r;
  }

 private:
  const std::vector<std::pair<std::string, std::string>> tasks_;
  std::mutex mu_;  // guards next_ and done_
  std::condition_variable cv_;
  size_t next_ = 0;
  std::deque<Result> done_;
  std::vector<std::thread> threads_;
};

}  // namespace

SyncStats FyersSymbolMasterSync::sync() {
  const auto start_time = std::chrono::steady_clock::now();
  SyncStats st;
  core::mongo::Bulk bulk_ops = collection_.bulk(false);
  log_.info(kRule);
  log_.info("\xF0\x9F\x9A\x80 Starting Fyers Symbol Master Synchronization");
  log_.info(kRule);

  // The bulk is replaced whether or not the write succeeded, so operations of a refused batch are
  // not sent again with the next one. Its counts stay out of the totals.
  auto flush = [&]() {
    auto counts = _process_bulk_batch(bulk_ops);
    bulk_ops = collection_.bulk(false);
    if (!counts) {
      st.failed_batches++;
      return std::make_pair(int64_t{0}, int64_t{0});
    }
    st.inserted += counts->first;
    st.modified += counts->second;
    return *counts;
  };

  {
    std::vector<std::pair<std::string, std::string>> tasks;
    for (const auto& u : URLS) tasks.emplace_back(u.source, url_of(u.path));
    FetchPool pool(*this, std::move(tasks));
    for (size_t k = 0; k < pool.size(); k++) {
      auto [source, data] = pool.next();
      if (!data) {
        log_.warning("\xE2\x9A\xA0\xEF\xB8\x8F  Skipping " + source + " due to fetch error");
        st.failed_sources++;
        continue;
      }
      int64_t symbol_count = 0;
      for (const auto& [symbol, details] : data->items()) {
        // Tested here because _prepare_document would throw, and one malformed symbol would then
        // end the whole run.
        if (!details.is_object()) {
          log_.error("\xE2\x9D\x8C Skipping symbol " + symbol + " of " + source + ": its details are a JSON " +
                     details.type_name() + ", not an object");
          st.skipped_symbols++;
          continue;
        }
        core::Document doc = _prepare_document(symbol, details, source);
        // The final `true` asks for an upsert: a known symbol is updated in place, a new one is
        // inserted.
        bulk_ops.update_one(core::Document{{"symbol", symbol}}, core::Document{{"$set", std::move(doc)}}, true);
        symbol_count++;
        st.total_processed++;
        // A batch may span sources, since nothing is flushed at the end of a file. With 12,000
        // symbols in all, two batches of 5,000 go out in the loop and 2,000 are left for the final
        // flush, so a "Completed" line can precede the write of its last symbols.
        if (bulk_ops.size() >= BULK_BATCH_SIZE) {
          // The size is read before flush(), which leaves an empty bulk behind.
          const size_t n = bulk_ops.size();
          auto [ins, mod] = flush();
          log_.info("\xF0\x9F\x93\xA6 Batch processed: " + with_commas(static_cast<int64_t>(n)) + " ops | +" +
                    with_commas(ins) + " new | ~" + with_commas(mod) + " updated");
        }
      }
      data.reset();  // the parsed file goes before the next one is taken
      log_.info("\xE2\x9C\x85 Completed " + source + ": " + with_commas(symbol_count) + " symbols");
    }
  }

  if (!bulk_ops.empty()) {
    log_.info("\xF0\x9F\x93\xA6 Processing final batch: " + with_commas(static_cast<int64_t>(bulk_ops.size())) +
              " operations");
    flush();
  }
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time).count();
  st.total_changed = st.inserted + st.modified;
  st.duration_seconds = round2(duration);
  // total_processed counts symbols queued for writing, including those of refused batches, so the
  // speed does too.
  const double speed = duration > 0 ? static_cast<double>(st.total_processed) / duration : 0.0;

  log_.info(kRule);
  if (st.ok()) {
    log_.info("\xE2\x9C\x85 MongoDB Update Completed Successfully");
  } else {
    log_.error("\xE2\x9D\x8C MongoDB Update Completed With Failures: " + std::to_string(st.failed_sources) + " of " +
               std::to_string(URLS.size()) + " sources failed, " + std::to_string(st.failed_batches) +
               " batches failed, " + with_commas(st.skipped_symbols) + " symbols skipped");
  }
  log_.info(kRule);
  log_.info("\xF0\x9F\x93\x8A Total Symbols Processed: " + with_commas(st.total_processed));
  log_.info("\xE2\x9E\x95 New Documents Inserted: " + with_commas(st.inserted));
  log_.info("\xF0\x9F\x93\x9D Documents Modified: " + with_commas(st.modified));
  log_.info("\xE2\x8F\xB1\xEF\xB8\x8F  Total Duration: " + fixed(duration, 2) + " seconds");
  log_.info("\xE2\x9A\xA1 Average Speed: " + fixed(speed, 0) + " symbols/second");
  log_.info(kRule);
  return st;
}

// ---- maintenance ----

CollectionStats FyersSymbolMasterSync::get_stats() {
  core::Array pipeline{
      core::Value(
          core::Document{{"$group", core::Document{{"_id", "$source"}, {"count", core::Document{{"$sum", 1}}}}}}),
      core::Value(core::Document{{"$sort", core::Document{{"count", -1}}}}),
  };
  auto rows = collection_.aggregate(pipeline);
  CollectionStats s;
  s.total_symbols = collection_.count_documents();
  for (const auto& row : rows) {
    const core::Value* id = row.get("_id");
    // Documents without a "source" are grouped by the store under a null _id and listed as "None".
    std::string name = id && id->is_string() ? id->as_string() : "None";
    const core::Value* c = row.get("count");
    int64_t n = 0;
    // The count is accepted in whichever numeric type the store returns; with any other type it
    // stays 0.
    if (c && c->type() == core::Value::Type::Int32) n = c->as_int32();
    if (c && c->type() == core::Value::Type::Int64) n = c->as_int64();
    if (c && c->type() == core::Value::Type::Double) n = static_cast<int64_t>(c->as_double());
    s.by_source.emplace_back(std::move(name), n);
  }
  log_.info("\xF0\x9F\x93\x8A Collection Stats: " + with_commas(s.total_symbols) + " total symbols");
  for (const auto& [name, n] : s.by_source) log_.info("   \xE2\x94\x94\xE2\x94\x80 " + name + ": " + with_commas(n));
  return s;
}

// With days = 7 the cutoff is 168 hours before now. $lt against a date matches only dates, so
// documents whose lastUpdated is missing or a text are kept. With days = 0 everything dated before
// the call goes.
int64_t FyersSymbolMasterSync::cleanup_old_sources(int days) {
  auto cutoff = core::clock::now() - std::chrono::hours(24) * days;
  int64_t n = collection_.delete_many(
      core::Document{{"lastUpdated", core::Document{{"$lt", core::clock::to_datetime(cutoff)}}}});
  log_.info("\xF0\x9F\x97\x91\xEF\xB8\x8F  Cleaned up " + with_commas(n) + " stale symbols older than " +
            std::to_string(days) + " days");
  return n;
}

// ---- entry points ----

SyncStats main(const core::mongo::Database& db, SyncLog& log, const FyersOptions& options) {
  try {
    FyersSymbolMasterSync syncer(db, log, options, COLLECTION_NAME);
    SyncStats stats = syncer.sync();
    // Called for its log lines; the result is dropped. An error here is fatal to the caller even
    // though the sync itself has already been written.
    syncer.get_stats();
    return stats;
  } catch (const std::exception& e) {
    log.error(std::string("\xE2\x9D\x8C Fatal error: ") + e.what());
    throw;
  }
}

// A failure leaves a line at each level it passes: a refused index gives the index error, then
// "Fatal error", then the critical line.
SyncStats scheduled_sync(const core::mongo::Database& db, SyncLog& log, const FyersOptions& options) {
  try {
    return main(db, log, options);
  } catch (const std::exception& e) {
    log.critical(std::string("Sync failed: ") + e.what());
    throw;
  }
}

}  // namespace symbol_master_sync
