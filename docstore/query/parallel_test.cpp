#include "docstore/query/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace docstore::query {
namespace {

// Busy work of about us microseconds, so that adaptive_for goes parallel.
void spin(int us) {
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

TEST(Parallel, EveryIndexOnceWhateverTheSplit) {
  struct Case {
    size_t n, min_chunk;
    bool adaptive;
    int us;
  };
  for (const Case& c :
       {Case{0, 1, false, 0}, Case{1, 1, false, 0}, Case{7, 2, false, 0}, Case{10000, 16, false, 0},
        Case{10000, 100000, false, 0}, Case{5, 0, true, 0}, Case{3000, 0, true, 2}, Case{200, 0, true, 50}}) {
    std::vector<std::atomic<int>> seen(c.n);
    auto body = [&](size_t b, size_t e) {
      ASSERT_LE(b, e);
      ASSERT_LE(e, c.n);
      for (size_t i = b; i < e; ++i) {
        if (c.us) spin(c.us);
        seen[i].fetch_add(1);
      }
    };
    if (c.adaptive) adaptive_for(c.n, body);
    else parallel_for(c.n, c.min_chunk, body);
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n " << c.n << " index " << i;
  }
}

TEST(Parallel, TheLowestFailingChunkIsReported) {
  // Items 500 and 9000 fail: a sequential run meets 500 first, and so must a parallel one, however
  // the chunks are timed.
  for (int round = 0; round < 20; ++round) {
    try {
      adaptive_for(10000, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          spin(1);
          if (i == 9000) throw std::runtime_error("9000");
          if (i == 500) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the later failure comes first in time
            throw std::runtime_error("500");
          }
        }
      });
      FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "500");
    }
  }
}

TEST(Parallel, NestedRunsComplete) {
  // A chunk may itself run parallel work (a $map inside a parallel $project) without deadlock.
  std::atomic<int> total{0};
  parallel_for(8, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      parallel_for(1000, 10, [&](size_t b2, size_t e2) { total.fetch_add(static_cast<int>(e2 - b2)); });
  });
  EXPECT_EQ(total.load(), 8000);
}

}  // namespace
}  // namespace docstore::query
