/*
 * Runs index ranges on a small pool of low-priority threads together with the calling thread. A
 * run is one shared job whose chunks are claimed from an atomic counter, so caller and helpers
 * take work the same way. adaptive_for starts in sequence, measures the cost and hands the
 * remainder to parallel_for. That one offers the job to the pool, works on it too, waits until the
 * chunks are finished and rethrows the failure of the lowest chunk.
 */
#include "docstore/query/parallel.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"

namespace docstore::query {

namespace {

struct Job {
  // Borrowed from the caller of parallel_for, which does not return before the chunks are
  // finished. A helper that picks the job up later claims an index past the end and never touches
  // f.
  const std::function<void(size_t, size_t)>* f;
  size_t n, chunk, chunks;
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> errors;      // per chunk, written by its runner only
  std::atomic<size_t> first_failed{SIZE_MAX};  // chunks past a failed one need not run
  std::mutex mu;
  std::condition_variable cv;
  size_t finished = 0;  // guarded by mu

  // Claims and runs chunks until none is left.
  void work() {
    for (;;) {
      size_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) return;
      size_t b = c * chunk, e = std::min(n, b + chunk);
      // Only chunks above a failed one are skipped; a lower one still runs, so the lowest failure
      // is found.
      if (c < first_failed.load(std::memory_order_relaxed)) {
        try {
          (*f)(b, e);
        } catch (...) {
          errors[c] = std::current_exception();
          size_t seen = first_failed.load(std::memory_order_relaxed);
          // Lowers first_failed to c unless another runner has stored a lower chunk; a failed
          // exchange reloads seen.
          while (c < seen && !first_failed.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
          }
        }
      }
      // Skipped and failed chunks count too, or the caller would wait forever. The lock also makes
      // errors[c] visible to the caller.
      std::lock_guard lk(mu);
      if (++finished == chunks) cv.notify_all();
    }
  }
};

std::atomic<size_t> g_helper_limit{SIZE_MAX};

class Pool {
 public:
  Pool() {
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Half the cores at most: the other connections' commands keep theirs.
    size_t helpers = std::min<size_t>({7, hw / 2, g_helper_limit.load()});
    for (size_t i = 0; i < helpers; ++i)
      threads_.emplace_back([this, i] {
        core::log::set_thread_name("ds-par-" + std::to_string(i));
        // Below the connection threads: a point read is never queued behind a long stage.
        setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
        loop();
      });
  }
  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  size_t helpers() const { return threads_.size(); }
  void offer(const std::shared_ptr<Job>& j, size_t copies) {
    {
      std::lock_guard lk(mu_);
      // One queue entry per wanted helper: each pop puts one more runner on the job.
      for (size_t i = 0; i < copies; ++i) queue_.push_back(j);
    }
    if (copies == 1) cv_.notify_one();
    else cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::shared_ptr<Job> j;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      j->work();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

size_t parallel_helpers() { return pool().helpers(); }

void limit_parallel_helpers(size_t n) { g_helper_limit.store(n); }

void adaptive_for(size_t n, const std::function<void(size_t, size_t)>& f) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  size_t i = 0, step = 8;
  while (i < n) {
    size_t e = std::min(n, i + step);
    f(i, e);
    i = e;
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (spent >= 200000 && i < n && parallel_helpers() > 0) {
      double per_item = static_cast<double>(spent) / static_cast<double>(i);
      // Example: 240000 ns for the first 120 items is 2000 ns each, so chunks of 50 items.
      size_t chunk = std::max<size_t>(1, static_cast<size_t>(100000.0 / per_item));
      size_t base = i;
      parallel_for(n - base, chunk, [&](size_t b, size_t e2) { f(base + b, base + e2); });
      return;
    }
    step *= 2;
  }
}

void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& f) {
  if (n == 0) return;
  min_chunk = std::max<size_t>(min_chunk, 1);
  size_t helpers = parallel_helpers();
  size_t want = std::min(helpers + 1, n / min_chunk);
  if (want <= 1) {
    f(0, n);
    return;
  }
  // A few chunks per runner, so that a slow runner does not hold up the others.
  size_t chunks = std::min(n / min_chunk, want * 4);
  auto job = std::make_shared<Job>();
  job->f = &f;
  job->n = n;
  job->chunk = (n + chunks - 1) / chunks;
  // Rounding the chunk size up can lower the count: 20 items in 16 chunks gives size 2 and so 10
  // chunks. Without the recount, later chunks would begin past n.
  job->chunks = (n + job->chunk - 1) / job->chunk;
  job->errors.resize(job->chunks);
  pool().offer(job, want - 1);
  job->work();
  {
    std::unique_lock lk(job->mu);
    job->cv.wait(lk, [&] { return job->finished == job->chunks; });
  }
  for (auto& e : job->errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace docstore::query
