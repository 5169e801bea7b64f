// Published diagnostics and the status snapshot: taking in "textDocument/publishDiagnostics"
// (only for the workspace's own files, within the caps per file and per server), building the
// sorted snapshot of every status and diagnostic, and the pump that sends snapshots to the
// snapshot callback at most once per interval.
//
// Locks: the entry's runtime lock while diagnostics are stored or copied, one entry at a time;
// the pump's own lock alone. Neither is held while the snapshot callback runs.

#include "lsp/lsp_manager.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lsp/convert.hpp"
#include "lsp/lsp_internal.hpp"
#include "mivo/model/fsutil.hpp"

namespace mivo::lsp {

namespace {

void pump_snapshots(std::weak_ptr<LspManager> weak, std::shared_ptr<const SnapshotCallback> callback,
                    std::shared_ptr<SnapshotPump> pump) {
  std::unique_lock lock(pump->mutex);
  while (true) {
    // A thread with nothing to do for a while ends; the next request starts another.
    if (!pump->changed.wait_for(lock, std::chrono::seconds(5), [&] { return pump->dirty || pump->closed; })) break;
    if (pump->closed) break;
    const auto due = pump->last_sent + kSnapshotInterval;
    if (pump->changed.wait_until(lock, due, [&] { return pump->closed; })) break;
    pump->dirty = false;
    lock.unlock();
    if (std::shared_ptr<LspManager> manager = weak.lock()) {
      LspSnapshot snapshot = build_lsp_snapshot(manager->servers);
      manager.reset();
      (*callback)(snapshot);
    }
    lock.lock();
    pump->last_sent = std::chrono::steady_clock::now();
  }
  pump->thread_running = false;
}

}  // namespace

void request_snapshot(const std::weak_ptr<LspManager>& weak, const std::shared_ptr<const SnapshotCallback>& callback,
                      const std::shared_ptr<SnapshotPump>& pump) {
  bool started = true;
  {
    std::lock_guard lock(pump->mutex);
    if (pump->closed) return;
    pump->dirty = true;
    if (!pump->thread_running) {
      try {
        std::thread([weak, callback, pump] { pump_snapshots(weak, callback, pump); }).detach();
        pump->thread_running = true;
      } catch (const std::system_error&) {
        started = false;  // no thread to be had: this caller sends it
        pump->dirty = false;
      }
    }
  }
  pump->changed.notify_all();
  if (started) return;
  if (std::shared_ptr<LspManager> manager = weak.lock()) {
    LspSnapshot snapshot = build_lsp_snapshot(manager->servers);
    manager.reset();
    (*callback)(snapshot);
  }
}

void close_pump(SnapshotPump& pump) {
  {
    std::lock_guard lock(pump.mutex);
    pump.closed = true;
  }
  pump.changed.notify_all();
}

void take_published_diagnostics(LspServerEntry& entry, const Json& params) {
  std::string path_text;
  std::vector<LspDiagnostic> converted;
  try {
    wire::expect_object(params, "params");
    const std::string uri = wire::text(wire::require(params, "uri"), "uri");
    const Json& list = wire::require(params, "diagnostics");
    if (!list.is_array()) return;
    if (const Json* version = wire::find(params, "version"); version != nullptr && !version->is_null())
      (void)wire::integer(*version, "version");
    const std::string path = file_uri_to_path(uri);
    // Only the workspace's own files: a server may report on anything it read.
    const std::string normal = normalised_path(path);
    if (std::none_of(entry.diagnostic_roots.begin(), entry.diagnostic_roots.end(),
                     [&](const std::string& root) { return lies_inside(normal, root); }))
      return;
    path_text = utf8_lossy(path);
    converted.reserve(std::min(list.size(), kMaxDiagnosticsPerFile));
    for (const Json& d : list) {
      if (converted.size() == kMaxDiagnosticsPerFile) break;
      wire::expect_object(d, "diagnostic");
      LspDiagnostic out;
      out.path = path_text;
      out.range = from_lsp_range(wire::require(d, "range"));
      out.severity = DiagnosticSeverity::Warning;
      if (const Json* sev = wire::find(d, "severity"); sev != nullptr && !sev->is_null()) {
        switch (wire::integer(*sev, "severity")) {
          case 1: out.severity = DiagnosticSeverity::Error; break;
          case 3: out.severity = DiagnosticSeverity::Info; break;
          case 4: out.severity = DiagnosticSeverity::Hint; break;
          default: break;
        }
      }
      out.message = wire::text(wire::require(d, "message"), "message");
      if (const Json* source = wire::find(d, "source"); source != nullptr && !source->is_null())
        out.source = wire::text(*source, "source");
      if (const Json* code = wire::find(d, "code"); code != nullptr && !code->is_null()) {
        if (code->is_string()) {
          out.code = code->get<std::string>();
        } else {
          const std::int64_t n = wire::integer(*code, "code");
          if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return;
          out.code = std::to_string(n);
        }
      }
      converted.push_back(std::move(out));
    }
  } catch (const AppError&) {
    return;  // not the protocol's form: ignored
  }
  {
    std::lock_guard lock(entry.runtime_mutex);
    auto& kept = entry.runtime.diagnostics;
    kept.erase(path_text);
    std::size_t total = 0;
    for (const auto& [other, list] : kept) total += list.size();
    // Past the server's bound a file's list is cut short; it comes whole again when the server
    // publishes for that file once others have been cleared.
    const std::size_t room = total >= kMaxDiagnosticsPerServer ? 0 : kMaxDiagnosticsPerServer - total;
    if (converted.size() > room) converted.resize(room);
    if (!converted.empty()) kept[path_text] = std::move(converted);
  }
  notify(entry);
}

LspSnapshot build_lsp_snapshot(const std::map<std::string, std::shared_ptr<LspServerEntry>>& servers) {
  LspSnapshot snapshot;
  for (const auto& [id, entry] : servers) {
    std::lock_guard lock(entry->runtime_mutex);
    snapshot.statuses.push_back(entry->runtime.status);
    for (const auto& [path, list] : entry->runtime.diagnostics)
      snapshot.diagnostics.insert(snapshot.diagnostics.end(), list.begin(), list.end());
  }
  std::stable_sort(snapshot.statuses.begin(), snapshot.statuses.end(),
                   [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  std::stable_sort(snapshot.diagnostics.begin(), snapshot.diagnostics.end(), [](const auto& a, const auto& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.range.start.line != b.range.start.line) return a.range.start.line < b.range.start.line;
    return a.range.start.column < b.range.start.column;
  });
  return snapshot;
}

}  // namespace mivo::lsp
