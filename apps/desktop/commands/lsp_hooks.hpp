#pragma once
// Where the workspace and file commands meet the language-server manager.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lsp/lsp_manager.hpp"
#include "mivo/model/records.hpp"
#include "mivo/shell/shell.hpp"

namespace mivo::desktop::commands {

// Sends a snapshot to the page as "mivo://lsp-snapshot". The emitter queues and returns at
// once, so this never waits for the GUI thread.
void emit_lsp_snapshot(shell::Emitter& emitter, const LspSnapshot& snapshot);

// The manager of a newly opened workspace; starts no server. LspConfigError for a bad list.
inline std::shared_ptr<lsp::LspManager> build_lsp_manager(const std::string& root,
                                                          std::vector<LspServerConfig> servers,
                                                          std::uint64_t request_timeout_ms,
                                                          shell::Emitter& emitter) {
  shell::Emitter* target = &emitter;  // the emitter lives until the process ends
  return lsp::build_lsp_manager(root, std::move(servers), request_timeout_ms,
                                [target](const LspSnapshot& snapshot) { emit_lsp_snapshot(*target, snapshot); });
}

// Kills every running server of the manager without waiting for them to end.
inline void stop_all_servers(const std::shared_ptr<lsp::LspManager>& manager) { lsp::stop_all_servers(*manager); }

// Tells the file's server that the file was saved.
inline void notify_document_saved(const std::shared_ptr<lsp::LspManager>& manager, const std::string& path) {
  lsp::notify_document_saved(*manager, path);
}

}  // namespace mivo::desktop::commands
