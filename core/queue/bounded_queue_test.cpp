// Taking many at once: order, the limit, the wait, and the room it frees for a waiting producer.
#include "core/queue/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

TEST(BoundedQueue, GetManyTakesWhatIsThereInOrderUpToItsLimit) {
  core::BoundedQueue<int> q(4);
  EXPECT_TRUE(q.get_many_for(10, 10ms).empty());  // nothing came within the wait
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(q.try_put(i));
  EXPECT_FALSE(q.try_put(5));
  EXPECT_EQ(q.get_many_for(3, 0ms), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.get_many_for(3, 0ms), (std::vector<int>{4}));
  // A producer waiting for room is let in once many are taken.
  for (int i = 0; i < 4; i++) q.try_put(i);
  std::thread producer([&] {
    q.put(7);
    q.put(8);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.get_many_for(4, 1s).size(), 4u);
  producer.join();
  EXPECT_EQ(q.get_many_for(4, 1s), (std::vector<int>{7, 8}));
}
