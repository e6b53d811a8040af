/*
 * Supports storing ticks from several threads: it reads time fields from collection listings,
 * tracks the newest key written per token and field, limits refusal reports, and runs a batch's
 * groups on helper threads. PriceOrder is used in pairs, newer before a write and written after
 * it. GroupWriters holds one batch at a time, from hand until the last group and its done callback
 * have finished. Its counters and flags change only under its mutex, while the callbacks run with
 * it released.
 */
#include "DataFeed/noren_broker/tick_store.h"

#include <climits>

#include "core/log/log.h"

namespace noren_broker {

namespace {
std::string time_field_in(const core::Document& info) {
  const core::Value* opts = info.get("options");
  if (!opts || !opts->is_document()) return "";
  const core::Value* ts = opts->as_document().get("timeseries");
  if (!ts || !ts->is_document()) return "";
  const core::Value* tf = ts->as_document().get("timeField");
  return tf && tf->is_string() ? tf->as_string() : "";
}

// The collection entries of a listCollections reply, following the cursor to its end.
std::vector<core::Document> listed(const core::mongo::Database& dblp, core::Document command) {
  std::vector<core::Document> out;
  core::Document reply = dblp.run_command(command);
  while (true) {
    const core::Value* cursor = reply.get("cursor");
    if (!cursor || !cursor->is_document()) break;
    const core::Document& c = cursor->as_document();
    const core::Value* batch = c.get("firstBatch");
    // The first reply carries firstBatch, and each getMore reply carries nextBatch.
    if (!batch) batch = c.get("nextBatch");
    if (batch && batch->is_array())
      for (const auto& e : batch->as_array())
        if (e.is_document()) out.push_back(e.as_document());
    const core::Value* id = c.get("id");
    // A cursor id of 0 means the server has nothing more to send.
    if (!id || !id->is_number() || id->integer() == 0) break;
    reply = dblp.run_command(core::Document{{"getMore", id->integer()}, {"collection", "$cmd.listCollections"}});
  }
  return out;
}
}  // namespace

core::Value live_price_id(int64_t token) {
  // 2147483647 is still stored as 32 bits; 2147483648 becomes a 64-bit integer.
  if (token >= INT32_MIN && token <= INT32_MAX) return core::Value(static_cast<int32_t>(token));
  return core::Value(token);
}

core::Document PriceOrder::newer(int64_t token, const core::Document& fields, int64_t key) const {
  std::lock_guard lk(mu_);
  auto t = newest_.find(token);
  if (t == newest_.end()) return fields;
  core::Document out;
  for (const auto& [name, value] : fields) {
    auto f = t->second.find(name);
    // Strictly older only: after a write with key 5, a second one with 5 is dropped and one with 6
    // passes.
    if (f == t->second.end() || f->second < key) out.append(name, value);
  }
  return out;
}

void PriceOrder::written(int64_t token, const core::Document& fields, int64_t key) {
  std::lock_guard lk(mu_);
  auto& t = newest_[token];
  for (const auto& field : fields) {
    // A field seen for the first time takes the key as it is; a known one is only ever raised.
    auto [it, fresh] = t.try_emplace(field.first, key);
    if (!fresh && it->second < key) it->second = key;
  }
}

std::string time_field_of(const core::mongo::Database& dblp, const std::string& name) {
  auto entries = listed(dblp, core::Document{{"listCollections", 1}, {"filter", core::Document{{"name", name}}}});
  return entries.empty() ? "" : time_field_in(entries.front());
}

std::map<std::string, std::string> collection_time_fields(const core::mongo::Database& dblp) {
  std::map<std::string, std::string> out;
  for (const auto& e : listed(dblp, core::Document{{"listCollections", 1}})) {
    const core::Value* name = e.get("name");
    if (name && name->is_string()) out[name->as_string()] = time_field_in(e);
  }
  return out;
}

int64_t RefusalLog::refused(const std::string& token, int64_t n, Clock::time_point now) {
  std::lock_guard lk(mu_);
  Entry& e = entries_[token];
  e.held += n;
  // With a 60 s period, 3 refusals at 0 s return 3, 2 more at 10 s return 0, and 4 at 61 s return
  // 6.
  if (e.reported && now - e.last < period_) return 0;
  e.reported = true;
  e.last = now;
  int64_t report = e.held;
  e.held = 0;
  return report;
}

GroupWriters::GroupWriters(const std::string& name, int threads) {
  for (int j = 0; j < threads; j++)
    threads_.emplace_back([this, thread_name = name + "." + std::to_string(j)] {
      core::log::set_thread_name(thread_name);
      run();
    });
}

GroupWriters::~GroupWriters() {
  // Must come before stop_ is set, because helpers leave on stop_ even when groups are still
  // waiting.
  wait_idle();
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void GroupWriters::hand(size_t groups, Write write, std::function<void()> done) {
  // No helper would ever finish a group of an empty batch, so in_hand_ would stay true; done runs
  // on the caller's thread instead.
  if (groups == 0) {
    if (done) done();
    return;
  }
  {
    std::lock_guard lk(mu_);
    write_ = std::move(write);
    done_ = std::move(done);
    groups_ = groups;
    next_ = finished_ = 0;
    in_hand_ = true;
  }
  work_.notify_all();
}

bool GroupWriters::busy() {
  std::lock_guard lk(mu_);
  return in_hand_;
}

void GroupWriters::wait_idle() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !in_hand_; });
}

void GroupWriters::run() {
  std::unique_lock lk(mu_);
  while (true) {
    work_.wait(lk, [&] { return stop_ || (in_hand_ && next_ < groups_); });
    if (stop_) return;
    // Taken under the lock, so no two helpers get the same group.
    const size_t group = next_++;
    lk.unlock();
    try {
      // Called without the lock; write_ stays unchanged because a new batch may only be handed
      // over once the writers are idle.
      write_(group);
    } catch (...) {
      // The write logs its own failures; one group's never stops the others.
    }
    lk.lock();
    // Only the helper that finishes the last group goes on to close the batch.
    if (++finished_ < groups_) continue;
    if (done_) {
      // Runs unlocked while in_hand_ is still true, so done may call busy() but would block
      // forever in wait_idle().
      auto done = std::move(done_);
      lk.unlock();
      try {
        done();
      } catch (...) {
      }
      lk.lock();
    }
    write_ = nullptr;
    in_hand_ = false;
    idle_.notify_all();
  }
}

}  // namespace noren_broker
