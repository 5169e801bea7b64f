// What each server has been told about the documents the page edits: a record per path with
// its text, version and whether it is open, and the notifications didOpen, didChange, didSave and
// didClose that keep the server in step, including the replay after a start.
//
// Locks: a record is read and changed only with the entry's runtime lock held; notifications are
// written after it is released, except the replay, which runs inside the start's hold of it.

#include "lsp/lsp_manager.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "lsp/lsp_internal.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"

namespace mivo::lsp {

namespace {

Json did_open_params(const std::string& uri, LspLanguage language, std::int32_t version, const std::string& text) {
  Json doc = Json::object();
  doc["languageId"] = std::string(EnumNames<LspLanguage>::names[static_cast<std::size_t>(language)]);
  doc["text"] = text;
  doc["uri"] = uri;
  doc["version"] = version;
  return Json{{"textDocument", std::move(doc)}};
}

Json uri_only(const std::string& uri) { return Json{{"textDocument", Json{{"uri", uri}}}}; }

}  // namespace

void sync_document(const LspManager& manager, const std::string& path, const std::string& text) {
  if (auto entry = find_server_for_path(manager, path)) sync_document_with_server(entry, path, text);
}

void sync_document_with_server(const std::shared_ptr<LspServerEntry>& entry, const std::string& path,
                               const std::string& text) {
  const std::optional<LspLanguage> language = lsp_language_for_path(path);
  if (!language) return;
  std::string uri;
  try {
    uri = path_to_file_uri(path);
  } catch (const AppError&) {
    return;
  }
  std::optional<std::pair<std::string, Json>> notification;
  std::shared_ptr<LspServerProcess> ready;
  {
    std::lock_guard lock(entry->runtime_mutex);
    // Until the server is through its handshake only the record changes; the start replays it.
    if (entry->runtime.process && entry->runtime.process->handshake_done.load() &&
        server_process_alive(*entry->runtime.process))
      ready = entry->runtime.process;
    auto [it, created] = entry->runtime.documents.try_emplace(utf8_lossy(path));
    OpenDocument& doc = it->second;
    if (created) doc = OpenDocument{uri, "", 0, false, *language};
    doc.language = *language;
    if (doc.open) {
      if (doc.text != text) {
        doc.text = text;
        doc.version = doc.version == std::numeric_limits<std::int32_t>::max() ? doc.version : doc.version + 1;
        Json params = Json::object();
        params["contentChanges"] = Json::array({Json{{"text", text}}});
        params["textDocument"] = Json{{"uri", doc.uri}, {"version", doc.version}};
        notification.emplace("textDocument/didChange", std::move(params));
      }
    } else {
      doc.text = text;
      doc.version = 1;
      doc.open = true;
      notification.emplace("textDocument/didOpen", did_open_params(doc.uri, doc.language, 1, text));
    }
  }
  if (!ready) {
    try {
      ensure_server_started(entry, StartUse::Automatic);
    } catch (const AppError&) {
    }
    return;
  }
  if (notification) {
    try {
      notify_to(*ready, notification->first, std::move(notification->second));
    } catch (const AppError&) {
    }
  }
}

void close_document(const LspManager& manager, const std::string& path) {
  auto entry = find_server_for_path(manager, path);
  if (!entry) return;
  std::optional<std::string> uri;
  {
    std::lock_guard lock(entry->runtime_mutex);
    auto it = entry->runtime.documents.find(utf8_lossy(path));
    if (it != entry->runtime.documents.end() && it->second.open) {
      it->second.open = false;
      uri = it->second.uri;
    }
  }
  if (!uri) return;
  try {
    send_notification(*entry, "textDocument/didClose", uri_only(*uri));
  } catch (const AppError&) {
  }
}

void notify_document_saved(const LspManager& manager, const std::string& path) {
  if (auto entry = find_server_for_path(manager, path)) send_did_save(*entry, path);
}

void send_did_save(LspServerEntry& entry, const std::string& path) {
  std::optional<std::string> uri;
  {
    std::lock_guard lock(entry.runtime_mutex);
    auto it = entry.runtime.documents.find(utf8_lossy(path));
    if (it != entry.runtime.documents.end()) uri = it->second.uri;
  }
  if (!uri) return;
  try {
    send_notification(entry, "textDocument/didSave", uri_only(*uri));
  } catch (const AppError&) {
  }
}

void replay_open_documents(const LspServerRuntime& runtime, LspServerProcess& process) {
  for (const auto& [key, doc] : runtime.documents)
    if (doc.open)
      notify_to(process, "textDocument/didOpen", did_open_params(doc.uri, doc.language, doc.version, doc.text));
}

}  // namespace mivo::lsp
