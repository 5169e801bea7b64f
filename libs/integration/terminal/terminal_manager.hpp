#pragma once
// The table of live shells, each on its own pseudo-terminal. Output and exit leave a session
// only through the two callbacks handed in at creation: output from the session's I/O thread,
// exit from its exit watcher. A session leaves the table only when its watcher has seen the
// shell end; the exit is reported after the session's last output.
//
// Output is paced: the I/O thread hands it on at most once per frame, and once the consumer
// has acknowledged any output it stops reading the terminal while more than a window of it is
// unacknowledged (the kernel then holds the shell's writers back). Input is never held back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mivo::terminal {

struct TerminalOutput {
  std::uint64_t terminal_id = 0;
  std::string data;
};

struct TerminalExit {
  std::uint64_t terminal_id = 0;
  std::uint32_t exit_code = 0;
  std::optional<std::string> signal;
  bool success = false;
};

using OutputCallback = std::function<void(TerminalOutput)>;
using ExitCallback = std::function<void(TerminalExit)>;

class TerminalSession;

class TerminalManager {
 public:
  TerminalManager() = default;
  TerminalManager(const TerminalManager&) = delete;
  TerminalManager& operator=(const TerminalManager&) = delete;
  ~TerminalManager();

  // The id the last session took (0 before the first).
  std::uint64_t last_id() const noexcept { return next_id_.load(); }
  // How many sessions are in the table.
  std::size_t size();

  // Hangs up every shell as kill_terminal_session does (when a workspace is opened or closed);
  // never fails and never waits. A session leaves the table only when its exit has been seen.
  void kill_all();

 private:
  friend struct ManagerAccess;

  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TerminalSession>> sessions_;
};

// Starts the user's shell in `cwd` (checked by the caller) on a new 80x24 terminal and
// answers its id. Failures of the pseudo-terminal are IoError; they use up no id.
std::uint64_t create_terminal_session(const std::shared_ptr<TerminalManager>& manager, std::string cwd,
                                      OutputCallback on_output, ExitCallback on_exit);

// The live session, or Unknown "Terminal session {id} is not available".
std::shared_ptr<TerminalSession> terminal_session(TerminalManager& manager, std::uint64_t id);

// Queues the bytes for the shell and returns at once; the session's I/O thread writes them as
// the shell takes them.
void write_terminal_input(TerminalManager& manager, std::uint64_t id, std::string_view data);

// Zero in either dimension becomes 1.
void resize_terminal_session(TerminalManager& manager, std::uint64_t id, std::uint16_t cols, std::uint16_t rows);

// The consumer has taken `units` more UTF-16 code units of this session's output.
void acknowledge_terminal_output(TerminalManager& manager, std::uint64_t id, std::uint64_t units);

// Hangs up the shell: SIGHUP to the shell's own process, nothing stronger, with its terminal
// left open. Its jobs are the shell's to end. The session stays in the table until the shell
// has ended, and writes, resizes and further closes reach it meanwhile; a shell that ignores
// the hang-up goes on running. A further close sends SIGHUP again, except to a shell that has
// a handler of its own for it and has already been sent one. A shell that has already ended
// counts as hung up.
void kill_terminal_session(TerminalManager& manager, std::uint64_t id);

inline void kill_all_terminals(TerminalManager& manager) { manager.kill_all(); }

}  // namespace mivo::terminal
