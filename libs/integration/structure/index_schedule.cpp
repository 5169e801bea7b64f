#include "structure/index_schedule.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "structure/index.hpp"

namespace mivo::structure {

namespace {

class Scheduler {
 public:
  void rebuild(const std::string& root) {
    {
      std::lock_guard lock(mutex_);
      // Whatever build runs now is out of date: a newer open wants this one. Commands that find
      // the index unbuilt wait for it from now on instead of building it themselves.
      // (Without an index thread to run it, nobody may wait for it.)
      if (current_stop_) current_stop_->store(true);
      start_worker();
      if (started_) hold_scheduled_build(root);
      if (pending_build_ && pending_held_) release_scheduled_build(*pending_build_);  // replaced before it started
      pending_build_ = root;
      pending_held_ = started_;
    }
    wake_.notify_all();
  }

  void refresh(const std::string& root, const std::string& path) {
    // The names are taken now: by the time the re-index runs, a link that led to the file may
    // be gone or lead elsewhere, and a file with other names may have been removed or moved.
    const std::vector<std::string> names = index_names(root, path);
    const std::optional<FileId> shared = file_with_other_names(path);
    {
      std::lock_guard lock(mutex_);
      for (const std::string& name : names) {
        bool queued = false;
        for (const Refresh& r : refreshes_) queued = queued || (r.root == root && r.path == name && r.shared == shared);
        if (!queued) refreshes_.push_back({root, name, shared, next_refresh_++});
      }
      start_worker();
    }
    wake_.notify_all();
  }

  // Waits, at most `limit`, until no re-index of `root` queued before this call is still
  // queued or running.
  void wait_refreshes(const std::string& root, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const std::uint64_t upto = next_refresh_;
    idle_.wait_for(lock, limit, [&] {
      if (running_refresh_ && running_refresh_->first == root && running_refresh_->second < upto) return false;
      for (const Refresh& r : refreshes_)
        if (r.root == root && r.order < upto) return false;
      return true;
    });
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !busy_ && !pending_build_ && refreshes_.empty(); });
  }

 private:
  // Caller holds mutex_.
  void start_worker() {
    if (started_) return;
    // A thread that cannot be started (the system is out of threads) does not undo the command
    // that asked for the work: the work stays queued for the next try, and the failure is logged.
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "mivo-index");
        run();
      }).detach();
      started_ = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "mivo: could not start the index thread: %s\n", e.what());
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return pending_build_ || !refreshes_.empty(); });
      busy_ = true;
      bool trim = false;
      if (pending_build_) {
        const std::string root = std::move(*pending_build_);
        const bool held = pending_held_;
        pending_build_.reset();
        pending_held_ = false;
        auto stop = std::make_shared<std::atomic<bool>>(false);
        current_stop_ = stop;
        lock.unlock();
        try {
          rebuild_workspace_index(root, *stop);
        } catch (const std::exception&) {
        }
        if (held) release_scheduled_build(root);
        lock.lock();
        current_stop_.reset();
      } else {
        // Every re-index queued for the same workspace is done in one go: the files are read
        // now anyway, and the stored index is patched and written once instead of once each.
        const std::string root = refreshes_.front().root;
        std::vector<std::string> paths;
        std::vector<FileId> shared;
        std::uint64_t last = 0;
        std::erase_if(refreshes_, [&](const Refresh& r) {
          if (r.root != root) return false;
          paths.push_back(r.path);
          if (r.shared && std::ranges::find(shared, *r.shared) == shared.end()) shared.push_back(*r.shared);
          last = std::max(last, r.order);
          return true;
        });
        running_refresh_.emplace(root, last);
        lock.unlock();
        try {
          refresh_workspace_index(root, paths, shared);
        } catch (const std::exception&) {
        }
        lock.lock();
        running_refresh_.reset();
        trim = true;
      }
      busy_ = false;
      idle_.notify_all();
      // A patch dropped a whole copy of the index: its memory goes back to the system, once
      // the commands that waited for the patch have gone on.
      if (trim) {
        lock.unlock();
        return_free_memory();
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<std::string> pending_build_;
  bool pending_held_ = false;  // whether pending_build_ holds its root as scheduled
  struct Refresh {
    std::string root;
    std::string path;
    std::optional<FileId> shared;  // the file at the path when it had other names
    std::uint64_t order = 0;
  };
  std::deque<Refresh> refreshes_;
  std::uint64_t next_refresh_ = 0;
  std::optional<std::pair<std::string, std::uint64_t>> running_refresh_;  // root and order
  std::shared_ptr<std::atomic<bool>> current_stop_;
  bool started_ = false;
  bool busy_ = false;
};

// Never destroyed: the worker may still be running when the process exits.
Scheduler& scheduler() {
  static auto* instance = new Scheduler;
  return *instance;
}

}  // namespace

void schedule_full_rebuild(const std::string& root) { scheduler().rebuild(root); }

void schedule_file_refresh(const std::string& root, const std::string& path) { scheduler().refresh(root, path); }

void wait_for_scheduled_index_work() { scheduler().wait_idle(); }

void wait_for_queued_refreshes(const std::string& root, std::chrono::milliseconds limit) {
  scheduler().wait_refreshes(root, limit);
}

}  // namespace mivo::structure
