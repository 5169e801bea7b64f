#pragma once
// The table of live shells. Sessions and their commands come with the terminal feature;
// for now the manager holds its id counter and an empty table.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace mivo::terminal {

class TerminalSession;

class TerminalManager {
 public:
  std::uint64_t last_id() const noexcept { return next_id_.load(); }

  // Hangs up every live shell (SIGHUP to each); a session leaves the table only when its exit
  // has been seen. Takes only the table's lock and never fails. No session exists yet.
  void kill_all() { std::lock_guard lock(mutex_); }

 private:
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<TerminalSession>> sessions_;
};

}  // namespace mivo::terminal
