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
// blocking pool, are answered once the start under way has ended, without holding a pool thread
// meanwhile), and messages go to a server through a bounded queue that one writer thread per
// process empties.

#include <atomic>
#include <chrono>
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

// How a start ended, for those who wait for it: nothing when the server runs, or the start's
// own error.
using StartSettled = std::function<void(const std::optional<AppError>& failure)>;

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

  // At most one start runs per server; these say whether one does, who waits for it to end, and
  // how the last ones went. Held only briefly, alone or inside start_lock, never with runtime.
  std::mutex start_mutex;
  bool start_in_flight = false;
  std::vector<StartSettled> start_waiters;  // each told once, by the start's thread, as it ends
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
// For requests, which need the server through its handshake, without holding a thread while a
// start runs: true when the server is through it. Otherwise begins a start unless one runs, keeps
// `settled` and answers false; the thread that runs the start calls it once, as the start ends,
// so everybody who waits for one start gets that start's outcome. The wait is bounded by the
// start's own: its handshake has a time-out. A disabled server, a stopped manager, or a program
// that is missing or may not be launched fail at once with their own error; `settled` is then
// dropped uncalled.
bool await_server_start(const std::shared_ptr<LspServerEntry>& entry, StartSettled settled);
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
