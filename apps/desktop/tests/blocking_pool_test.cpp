#include "blocking_pool.hpp"
#include "headless_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mivo::desktop::BlockingPool;

// Jobs that can only finish together must all be running at once.
TEST(BlockingPool, RunsBlockingJobsConcurrently) {
  BlockingPool pool(16);
  constexpr int kJobs = 8;
  std::latch all_started(kJobs);
  std::latch all_done(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    pool.spawn([&] {
      all_started.arrive_and_wait();
      all_done.count_down();
    });
  }
  all_done.wait();
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPool, QueuesBeyondTheLimitAndReusesThreads) {
  BlockingPool pool(2);
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::promise<void> done;
  constexpr int kJobs = 10;
  for (int i = 0; i < kJobs; ++i) {
    pool.spawn([&] {
      int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(5ms);
      --running;
      if (++finished == kJobs) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_LE(peak.load(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsExpire) {
  BlockingPool pool(4, 20ms);
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(mivo::testing::eventually([&] { return pool.thread_count() == 0; })) << pool.thread_count();
}

// A job that waits on something slow (a language server, a build) does not hold up the end of
// the process: stop answers within its limit, and nothing new starts afterwards.
TEST(BlockingPool, StopWaitsForRunningJobsOnlyWithinItsLimit) {
  BlockingPool pool(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  pool.spawn([&started, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(pool.stop(50ms));
  std::atomic<bool> late{false};
  pool.spawn([&] { late = true; });
  release.set_value();
  EXPECT_TRUE(pool.stop(mivo::testing::kPatience));
  EXPECT_FALSE(late.load());
}

}  // namespace
