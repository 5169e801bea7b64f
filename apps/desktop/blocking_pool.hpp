#pragma once
// A pool of threads for blocking work. Threads are started on demand up to a limit and
// linger for a while when idle, so bursts of heavy commands never queue behind each other
// while short work reuses warm threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace mivo::desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; it starts at once on an idle or new thread, or, when the limit is
  // reached, as soon as a thread is free. Failing to start a thread ends the process.
  void spawn(std::function<void()> job);

  std::size_t thread_count() const;

  // Refuses further work, drops queued jobs that have not started, and waits up to `limit`
  // for the running ones. Answers whether every thread has finished.
  bool stop(std::chrono::milliseconds limit);

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace mivo::desktop
