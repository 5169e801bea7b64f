/*
 * Runs jobs on detached worker threads that share one mutex-guarded queue and counters. spawn
 * queues a job and starts a thread only when idle workers cannot cover the queue and the cap
 * allows. Workers take jobs until they have been idle for keep_alive, while stop and the
 * destructor set stopping_ and wait on all_done_ for threads_ to reach zero.
 */
#include "blocking_pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace mivo::desktop {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Unlike stop, the queue is kept, so workers drain every queued job before the wait ends.
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

bool BlockingPool::stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  return all_done_.wait_for(lock, limit, [this] { return threads_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // For example, 2 idle and 2 queued only wakes one; 1 idle and 2 queued below the cap starts a
  // thread.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    std::thread(&BlockingPool::worker, this).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn a blocking thread: %s\n", e.what());
    std::abort();
  }
  // The new worker first blocks on mutex_, which is held here, so it always starts after threads_
  // has counted it.
  ++threads_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // drop captures outside the lock
    lock.lock();
  }
  --threads_;
  all_done_.notify_all();
}

}  // namespace mivo::desktop
