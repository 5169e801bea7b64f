#pragma once
// The per-workspace set of configured language servers: their configuration, the running
// processes with their JSON-RPC wire, starting and restarting, the documents each server has
// been told about, published diagnostics and the status snapshot.
//
// Locks of one entry are taken in the order start_lock, runtime, then the child lock of its
// process, then its write queue; a process's pending lock and the entry's start_mutex are always
// taken alone. No runtime lock is held while a listener or the snapshot callback runs, nor while
// an answer is awaited. Waiting for a server's exit holds no lock at all.
//
// The window's thread never waits for a server: starts run on their own thread (callers on the
// window's thread are told "not running" until the handshake is done), and messages go to a
// server through a bounded queue that one writer thread per process empties.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lsp/lsp_types.hpp"
#include "mivo/model/app_error.hpp"
#include "mivo/model/records.hpp"

namespace mivo::lsp {

// ---- reply channels ----------------------------------------------------------------------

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

// ---- a running server process ------------------------------------------------------------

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

// ---- the manager and its entries ---------------------------------------------------------

struct OpenDocument {
  std::string uri;
  std::string text;
  std::int32_t version = 0;
  bool open = false;
  LspLanguage language = LspLanguage::TypeScript;
};

struct LspServerRuntime {
  LspServerStatus status;
  std::optional<Json> capabilities;
  std::map<std::string, OpenDocument> documents;                // by the path's text
  std::map<std::string, std::vector<LspDiagnostic>> diagnostics;  // by the path's text
  std::shared_ptr<LspServerProcess> process;
};

struct LspServerEntry {
  std::string root;
  LspServerConfig config;
  std::chrono::milliseconds request_timeout{4000};
  std::function<void()> listener;

  std::mutex runtime_mutex;
  LspServerRuntime runtime;

  // Diagnostics are kept only for paths below these (the root, normalised, and its real path).
  std::vector<std::string> diagnostic_roots;

  std::mutex start_lock;  // held by the thread that runs a start, for the whole start
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<bool> restart_pending{false};
  std::atomic<bool> shutting_down{false};

  // At most one start runs per server; these say whether one does and how the last ones went.
  // Held only briefly, alone or inside start_lock, never with runtime.
  std::mutex start_mutex;
  std::condition_variable start_ended;
  bool start_in_flight = false;
  std::optional<AppError> last_start_error;
  int consecutive_failures = 0;  // ends of the server without a lasting run in between
  bool gave_up = false;           // no more automatic starts until the next explicit use
};

using SnapshotCallback = std::function<void(const LspSnapshot&)>;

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

class LspManager {
 public:
  LspManager() = default;
  ~LspManager();
  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;

  std::map<std::string, std::shared_ptr<LspServerEntry>> servers;
  std::map<LspLanguage, std::string> language_servers;
  std::shared_ptr<const SnapshotCallback> snapshot_callback;
  std::shared_ptr<SnapshotPump> pump = std::make_shared<SnapshotPump>();
};

// The least and most time a request may wait for its answer.
inline constexpr std::uint64_t kMinRequestTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxRequestTimeoutMs = 30000;
// Snapshots go out at most once per this interval.
inline constexpr std::chrono::milliseconds kSnapshotInterval{100};
// Diagnostics kept per file and per server.
inline constexpr std::size_t kMaxDiagnosticsPerFile = 200;
inline constexpr std::size_t kMaxDiagnosticsPerServer = 2000;

// Validates the configuration (LspConfigError) and creates one entry per server. Starts nothing.
std::shared_ptr<LspManager> build_lsp_manager(std::string root, std::vector<LspServerConfig> servers,
                                              std::uint64_t request_timeout_ms, SnapshotCallback callback);

std::shared_ptr<LspServerEntry> find_server_for_path(const LspManager& manager, const std::string& path);
// Or LspUnavailable "No language server is configured for {}".
std::shared_ptr<LspServerEntry> server_for_path(const LspManager& manager, const std::string& path);

// ---- the wire ----------------------------------------------------------------------------

// The running process through its handshake, or LspUnavailable "{} is not running". Never waits.
std::shared_ptr<LspServerProcess> ensure_running(LspServerEntry& entry);
Json send_request(LspServerEntry& entry, const std::string& method, Json params, std::chrono::milliseconds timeout);
void send_notification(LspServerEntry& entry, const std::string& method, Json params);
void write_message(LspServerProcess& process, Json message);
void fail_pending_requests(LspServerProcess& process, const AppError& error);

// The largest message body the reader accepts, and the deepest nesting of arrays and objects
// (the same as for the page's requests).
inline constexpr std::uint64_t kMaxMessageBytes = 16ull * 1024 * 1024;
inline constexpr int kMaxMessageDepth = 127;
// Bytes that may wait for a server to read them, and how long a write may make no progress.
inline constexpr std::size_t kMaxQueuedBytes = 32u * 1024 * 1024;
inline constexpr std::chrono::milliseconds kWriteStallLimit{3000};

// ---- the process lifecycle ---------------------------------------------------------------

// Who asks for a start: a request the user made (which also lifts a back-off that gave up), or
// an automatic one (document sync, an outline, a scheduled restart).
enum class StartUse { Explicit, Automatic };

// Never waits. Nothing when the server is through its handshake; otherwise begins a start on its
// own thread unless one runs (or, for an automatic use, the back-off holds it) and fails with
// LspUnavailable "{} is not running". A disabled server, a program that is missing or may not be
// launched fail with their own error at once.
void ensure_server_started(const std::shared_ptr<LspServerEntry>& entry, StartUse use = StartUse::Explicit);
// For callers off the window's thread: as above, then waits for the start under way (at most
// the handshake's time) and answers its outcome.
void wait_server_started(const std::shared_ptr<LspServerEntry>& entry);
bool server_process_alive(LspServerProcess& process);
void kill_server_process(LspServerProcess& process);
// `failed` is the process whose end or reader failure is reported; a report about a process
// other than the recorded one changes nothing.
void mark_server_failed(const std::shared_ptr<LspServerEntry>& entry, const std::string& message,
                        const LspServerProcess* failed);
void stop_all_servers(LspManager& manager);

// "file://" and the percent-encoded components, or LspRequestFailed for a relative path.
std::string path_to_file_uri(const std::string& path);

// `now + timeout` on the monotonic clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);
// `timeout * factor`, saturating.
std::chrono::milliseconds scaled_timeout(std::chrono::milliseconds timeout, int factor);

// ---- documents ---------------------------------------------------------------------------

void sync_document(const LspManager& manager, const std::string& path, const std::string& text);
void sync_document_with_server(const std::shared_ptr<LspServerEntry>& entry, const std::string& path,
                               const std::string& text);
void close_document(const LspManager& manager, const std::string& path);
void notify_document_saved(const LspManager& manager, const std::string& path);
void send_did_save(LspServerEntry& entry, const std::string& path);

// ---- diagnostics and the snapshot --------------------------------------------------------

void take_published_diagnostics(LspServerEntry& entry, const Json& params);
LspSnapshot build_lsp_snapshot(const std::map<std::string, std::shared_ptr<LspServerEntry>>& servers);

}  // namespace mivo::lsp
