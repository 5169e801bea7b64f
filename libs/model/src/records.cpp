/*
 * Builds the default configuration records for the LSP servers, a workspace and the application.
 */
#include "mivo/model/records.hpp"

namespace mivo {

// A single enabled server covers every language that lsp_language_for_path can return, and it
// talks over stdio.
std::vector<LspServerConfig> default_lsp_servers() {
  return {LspServerConfig{
      .id = "typescript",
      .display_name = "TypeScript Language Server",
      .command = "typescript-language-server",
      .args = {"--stdio"},
      .languages = {LspLanguage::TypeScript, LspLanguage::TypeScriptReact, LspLanguage::JavaScript,
                    LspLanguage::JavaScriptReact},
      .enabled = true,
  }};
}

// LSP requests time out after 4000 ms.
LspSettings default_lsp_settings() { return LspSettings{.request_timeout_ms = 4000, .servers = default_lsp_servers()}; }

WorkspaceConfig default_workspace_config() {
  return WorkspaceConfig{
      .version = 1,
      .settings = WorkspaceSettings{.theme = Theme::Dark, .font_size = 13, .show_hidden_files = false},
      .lsp = default_lsp_settings(),
  };
}

AppSettings default_app_settings() { return AppSettings{.version = 1, .theme = Theme::System}; }

}  // namespace mivo
