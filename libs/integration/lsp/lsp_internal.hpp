#pragma once
// What the language-server files share behind lsp_manager.hpp: the record of a running server
// with its reply channels and write queue, the snapshot pump, the limits, and the operations one
// file calls in another. Nothing outside libs/integration/lsp includes this header.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lsp/lsp_manager.hpp"

namespace mivo::lsp {

inline AppError unavailable(std::string message) { return AppError(ErrorKind::LspUnavailable, std::move(message)); }

// Calls the entry's listener: a snapshot is due.
inline void notify(LspServerEntry& entry) {
  if (entry.listener) entry.listener();
}

// ---- reply channels (lsp_transport.cpp) --------------------------------------------------

// One answer for one request: a value or an error. Closing the sending side without an
// answer wakes the receiver too.
struct ReplyState {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Json> value;
  std::optional<AppError> error;
  bool closed = false;
};

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplyState> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender() { close(); }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;

  void send(Json value);
  void send(AppError error);

 private:
  void close();
  std::shared_ptr<ReplyState> state_;
};

// ---- a running server process (lsp_transport.cpp, lsp_process.cpp) ----------------------

// What is still to be written to a server. The writer thread of the process empties it; a
// queue that would grow past its bound, or a write that makes no progress for a few seconds,
// marks the server failed.
struct WriteQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> frames;
  std::size_t bytes = 0;
  bool closed = false;  // the process is gone: the writer ends
  bool failed = false;      // nothing more is taken
  bool overflowed = false;  // because the server stopped taking its input
};

struct LspServerProcess {
  LspServerProcess(pid_t child_pid, std::shared_ptr<WriteQueue> write_queue)
      : pid(child_pid), queue(std::move(write_queue)) {}
  ~LspServerProcess();
  LspServerProcess(const LspServerProcess&) = delete;
  LspServerProcess& operator=(const LspServerProcess&) = delete;

  const pid_t pid;
  const std::shared_ptr<WriteQueue> queue;

  std::mutex pending_mutex;
  std::unordered_map<std::uint64_t, ReplySender> pending;

  // The child: reaped (and its status) are written only by the exit watcher, under this lock,
  // so a kill never reaches a process id that has been reaped and reused.
  std::mutex child_mutex;
  bool reaped = false;
  int wait_status = 0;

  // Set once the start that launched this process has had "initialize" answered, sent
  // "initialized" and replayed the open documents. Until then only that start writes to the
  // server: a server must hear nothing before its "initialize", and the TypeScript server takes a
  // document opened before it as open for good without ever loading it.
  // Written under the entry's runtime lock, together with the replay, so that a document change
  // either is in the replay or follows it.
  std::atomic<bool> handshake_done{false};
  std::chrono::steady_clock::time_point ready_since{};
  // One end (exit, reader failure, stalled input) is reported and counted once.
  mutable std::atomic<bool> failure_counted{false};
};

// ---- the snapshot pump (lsp_diagnostics.cpp) ---------------------------------------------

// Coalesces snapshot requests: the first after a quiet spell goes out at once, later ones at
// most once per interval, each built when it is sent. Its thread lives while requests come.
struct SnapshotPump {
  std::mutex mutex;
  std::condition_variable changed;
  bool dirty = false;
  bool closed = false;
  bool thread_running = false;
  std::chrono::steady_clock::time_point last_sent{};
};

// ---- limits ------------------------------------------------------------------------------

// The longest request time-out taken as configured (about 24.8 days): any longer one is cut to
// it, so that no sum of time points or conversion of it between clocks and units can overflow.
inline constexpr std::uint64_t kMaxRequestTimeoutMs = 2147483647;
// Snapshots go out at most once per this interval.
inline constexpr std::chrono::milliseconds kSnapshotInterval{100};
// Diagnostics kept per file and per server.
inline constexpr std::size_t kMaxDiagnosticsPerFile = 200;
inline constexpr std::size_t kMaxDiagnosticsPerServer = 2000;
// The largest message body the reader accepts, and the deepest nesting of arrays and objects
// (the same as for the page's requests).
inline constexpr std::uint64_t kMaxMessageBytes = 16ull * 1024 * 1024;
inline constexpr int kMaxMessageDepth = 127;
// Bytes that may wait for a server to read them, and how long a write may make no progress.
inline constexpr std::size_t kMaxQueuedBytes = 32u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kWriteStallLimit{3000};

// ---- paths (lsp_manager.cpp) -------------------------------------------------------------

// "." and ".." taken out and separators made single, without looking at the file system.
std::string normalised_path(std::string_view path);
// The path's components joined again, "." and empty ones left out ("/a//b/./c" and "/a/b/c"
// give the same), ".." kept; "/" when none is left.
std::string path_key(std::string_view path);
// The path with its links resolved, or empty.
std::string resolved(const std::string& path);
// Whether `path` is `root` or below it (both already normalised or resolved); false when either
// is empty.
bool lies_inside(const std::string& path, const std::string& root);

// ---- the wire (lsp_transport.cpp) --------------------------------------------------------

// The running process through its handshake, or LspUnavailable "{} is not running". Never waits.
// Takes the entry's runtime lock, and the process's child lock inside it.
std::shared_ptr<LspServerProcess> ensure_running(LspServerEntry& entry);
void send_notification(LspServerEntry& entry, const std::string& method, Json params);
// A request or notification to one given process, whether or not it is through its handshake.
Json request_to(LspServerEntry& entry, const std::shared_ptr<LspServerProcess>& process, const std::string& method,
                Json params, std::chrono::milliseconds timeout);
void notify_to(LspServerProcess& process, const std::string& method, Json params);
// Queues one framed message; fails (EPIPE) once the queue is closed or has failed.
void write_message(LspServerProcess& process, Json message);
void fail_pending_requests(LspServerProcess& process, const AppError& error);
// `now + timeout` on the monotonic clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);

// The threads of a process: the reader of its output and the writer of its input.
void read_server_messages(std::weak_ptr<LspServerEntry> weak, std::shared_ptr<LspServerProcess> process, int fd);
void write_server_input(std::shared_ptr<WriteQueue> queue, int fd, std::weak_ptr<LspServerEntry> weak_entry,
                        std::weak_ptr<LspServerProcess> weak_process);
// The process is gone: the writer ends and nothing more is queued.
void close_write_queue(WriteQueue& queue);

// ---- the lifecycle (lsp_process.cpp) -----------------------------------------------------

// Takes the child lock only; never waits for the server.
bool server_process_alive(LspServerProcess& process);
void kill_server_process(LspServerProcess& process);
// `failed` is the process whose end or reader failure is reported; a report about a process
// other than the recorded one changes nothing.
void mark_server_failed(const std::shared_ptr<LspServerEntry>& entry, const std::string& message,
                        const LspServerProcess* failed);

// ---- documents (lsp_documents.cpp) -------------------------------------------------------

// Sends a didOpen for every open document, with its stored version, to a server just through
// "initialize". The caller holds the entry's runtime lock; the first failed write is thrown.
void replay_open_documents(const LspServerRuntime& runtime, LspServerProcess& process);

// ---- diagnostics and the snapshot (lsp_diagnostics.cpp) ----------------------------------

// The body of "textDocument/publishDiagnostics"; anything not in the protocol's form is ignored.
void take_published_diagnostics(LspServerEntry& entry, const Json& params);
// What an entry's listener does: marks a snapshot due and makes sure the pump's thread runs.
void request_snapshot(const std::weak_ptr<LspManager>& weak, const std::shared_ptr<const SnapshotCallback>& callback,
                      const std::shared_ptr<SnapshotPump>& pump);
// No snapshot is queued any more.
void close_pump(SnapshotPump& pump);

}  // namespace mivo::lsp
