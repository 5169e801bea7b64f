#pragma once
// The per-workspace set of configured language servers: their configuration, the running
// processes with their JSON-RPC wire, starting and restarting, the documents each server has
// been told about, published diagnostics and the status snapshot.
//
// Locks of one entry are taken in the order start_lock, runtime, then the child lock of its
// process; a process's stdin and pending locks are always taken alone. No runtime lock is held
// while a listener or the snapshot callback runs, nor while an answer is awaited. Waiting for a
// server's exit holds no lock at all.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

struct LspServerProcess {
  LspServerProcess(pid_t child_pid, int input_fd) : pid(child_pid), stdin_fd(input_fd) {}
  ~LspServerProcess();
  LspServerProcess(const LspServerProcess&) = delete;
  LspServerProcess& operator=(const LspServerProcess&) = delete;

  const pid_t pid;

  std::mutex stdin_mutex;
  int stdin_fd;  // closed when the process record goes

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
  std::atomic<bool> handshake_done{false};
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

  std::mutex start_lock;
  std::atomic<std::uint64_t> next_request_id{1};
  std::atomic<bool> restart_pending{false};
  std::atomic<bool> shutting_down{false};
};

using SnapshotCallback = std::function<void(const LspSnapshot&)>;

class LspManager {
 public:
  std::map<std::string, std::shared_ptr<LspServerEntry>> servers;
  std::map<LspLanguage, std::string> language_servers;
  std::shared_ptr<const SnapshotCallback> snapshot_callback;
};

// Validates the configuration (LspConfigError) and creates one entry per server. Starts nothing.
std::shared_ptr<LspManager> build_lsp_manager(std::string root, std::vector<LspServerConfig> servers,
                                              std::uint64_t request_timeout_ms, SnapshotCallback callback);

std::shared_ptr<LspServerEntry> find_server_for_path(const LspManager& manager, const std::string& path);
// Or LspUnavailable "No language server is configured for {}".
std::shared_ptr<LspServerEntry> server_for_path(const LspManager& manager, const std::string& path);

// ---- the wire ----------------------------------------------------------------------------

// The running process, or LspUnavailable "{} is not running". While another thread's start of
// the recorded process is still in its handshake, this waits for that start to end.
std::shared_ptr<LspServerProcess> ensure_running(LspServerEntry& entry);
Json send_request(LspServerEntry& entry, const std::string& method, Json params, std::chrono::milliseconds timeout);
void send_notification(LspServerEntry& entry, const std::string& method, Json params);
void write_message(LspServerProcess& process, Json message);
void fail_pending_requests(LspServerProcess& process, const AppError& error);

// The largest message body the reader accepts.
inline constexpr std::uint64_t kMaxMessageBytes = 64ull * 1024 * 1024;

// ---- the process lifecycle ---------------------------------------------------------------

void ensure_server_started(const std::shared_ptr<LspServerEntry>& entry);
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
// The replay of a start: every open document to `process`, the one being started.
void replay_open_documents(LspServerEntry& entry, LspServerProcess& process);

// ---- diagnostics and the snapshot --------------------------------------------------------

void take_published_diagnostics(LspServerEntry& entry, const Json& params);
LspSnapshot build_lsp_snapshot(const std::map<std::string, std::shared_ptr<LspServerEntry>>& servers);

}  // namespace mivo::lsp
