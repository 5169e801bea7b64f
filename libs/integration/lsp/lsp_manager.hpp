#pragma once
// The per-workspace set of configured language servers: their configuration, the running
// processes with their JSON-RPC wire, starting and restarting, the documents each server has
// been told about, published diagnostics and the status snapshot. This header is what the
// commands use; the pieces behind it share lsp_internal.hpp and live each in its own file:
//
//   lsp_manager.cpp      configuration checks, the entries, the server for a path
//   lsp_transport.cpp    framing, the reader and writer threads, requests and their answers
//   lsp_process.cpp      launching, the handshake, exits, restarts and stopping
//   lsp_documents.cpp    what each server has been told about the open documents
//   lsp_diagnostics.cpp  published diagnostics, the status snapshot and its pacing
//
// Locks of one entry are taken in the order start_lock, runtime, then the child lock of its
// process, then its write queue; a process's pending lock and the entry's start_mutex are always
// taken alone. No runtime lock is held while a listener or the snapshot callback runs, nor while
// an answer is awaited. Waiting for a server's exit holds no lock at all.
//
// The window's thread never waits for a server: starts run on their own thread (callers on the
// window's thread are told "not running" until the handshake is done; requests, which run on the
// blocking pool, wait for it up to their time-out), and messages go to a server through a
// bounded queue that one writer thread per process empties.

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
#include <vector>

#include "lsp/lsp_types.hpp"
#include "mivo/model/app_error.hpp"
#include "mivo/model/records.hpp"

namespace mivo::lsp {

struct LspServerProcess;  // a running server and its wire (lsp_internal.hpp)
struct SnapshotPump;      // the pacing of snapshots (lsp_internal.hpp)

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

class LspManager {
 public:
  LspManager();
  ~LspManager();
  LspManager(const LspManager&) = delete;
  LspManager& operator=(const LspManager&) = delete;

  std::map<std::string, std::shared_ptr<LspServerEntry>> servers;
  std::map<LspLanguage, std::string> language_servers;
  std::shared_ptr<const SnapshotCallback> snapshot_callback;
  std::shared_ptr<SnapshotPump> pump;
};

// Validates the configuration (LspConfigError) and creates one entry per server. Starts nothing.
std::shared_ptr<LspManager> build_lsp_manager(std::string root, std::vector<LspServerConfig> servers,
                                              std::uint64_t request_timeout_ms, SnapshotCallback callback);

std::shared_ptr<LspServerEntry> find_server_for_path(const LspManager& manager, const std::string& path);
// Or LspUnavailable "No language server is configured for {}".
std::shared_ptr<LspServerEntry> server_for_path(const LspManager& manager, const std::string& path);

// ---- requests ----------------------------------------------------------------------------

// The answer's result, or the AppError of a server that is not running, a write that failed, a
// time-out, an answer that is an error, or a reader that stopped.
Json send_request(LspServerEntry& entry, const std::string& method, Json params, std::chrono::milliseconds timeout);
// `timeout * factor`, saturating.
std::chrono::milliseconds scaled_timeout(std::chrono::milliseconds timeout, int factor);

// ---- the process lifecycle ---------------------------------------------------------------

// Who asks for a start: a request the user made (which also lifts a back-off that gave up), or
// an automatic one (document sync, an outline, a scheduled restart).
enum class StartUse { Explicit, Automatic };

// Never waits. Nothing when the server is through its handshake; otherwise begins a start on its
// own thread unless one runs (or, for an automatic use, the back-off holds it) and fails with
// LspUnavailable "{} is not running". A disabled server, a program that is missing or may not be
// launched fail with their own error at once.
void ensure_server_started(const std::shared_ptr<LspServerEntry>& entry, StartUse use = StartUse::Explicit);
// For callers off the window's thread (requests on the blocking pool): as above, then waits for
// the start under way, at most `limit` (the request's time-out), and answers its outcome, or
// LspUnavailable "{} is not running" when the start is still under way at the limit.
void wait_server_started(const std::shared_ptr<LspServerEntry>& entry, std::chrono::milliseconds limit);
void stop_all_servers(LspManager& manager);

// "file://" and the percent-encoded components, or LspRequestFailed for a relative path.
std::string path_to_file_uri(const std::string& path);

// ---- documents ---------------------------------------------------------------------------

void sync_document(const LspManager& manager, const std::string& path, const std::string& text);
void sync_document_with_server(const std::shared_ptr<LspServerEntry>& entry, const std::string& path,
                               const std::string& text);
void close_document(const LspManager& manager, const std::string& path);
void notify_document_saved(const LspManager& manager, const std::string& path);
void send_did_save(LspServerEntry& entry, const std::string& path);

// ---- the snapshot ------------------------------------------------------------------------

LspSnapshot build_lsp_snapshot(const std::map<std::string, std::shared_ptr<LspServerEntry>>& servers);

}  // namespace mivo::lsp
