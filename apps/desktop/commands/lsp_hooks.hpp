#pragma once
// Where the workspace and file commands meet the language-server manager. Language servers
// are not part of this version: no manager is built, so the slot stays empty and the
// operations on a manager have nothing to act on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lsp/lsp_manager.hpp"
#include "mivo/model/records.hpp"
#include "mivo/shell/shell.hpp"

namespace mivo::desktop::commands {

// The manager of a newly opened workspace; starts no server. None in this version.
inline std::shared_ptr<lsp::LspManager> build_lsp_manager(const std::string& /*root*/,
                                                          std::vector<LspServerConfig> /*servers*/,
                                                          std::uint64_t /*request_timeout_ms*/,
                                                          shell::Emitter& /*emitter*/) {
  return nullptr;
}

// Kills every running server of the manager without waiting for them to end.
inline void stop_all_servers(const std::shared_ptr<lsp::LspManager>& /*manager*/) {}

// Tells the file's server that the file was saved.
inline void notify_document_saved(const std::shared_ptr<lsp::LspManager>& /*manager*/,
                                  const std::string& /*path*/) {}

}  // namespace mivo::desktop::commands
