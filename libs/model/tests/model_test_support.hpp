#pragma once
// Small things the model tests share: catching an AppError, and the default workspace
// configuration's stored text.

#include <optional>

#include "mivo/model/app_error.hpp"

namespace mivo {

template <class F>
std::optional<AppError> error_of(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const AppError& e) {
    return e;
  }
}

// workspace.json as a new workspace gets it.
inline constexpr const char* kDefaultWorkspaceJson = R"({
  "version": 1,
  "settings": {
    "theme": "dark",
    "font_size": 13,
    "show_hidden_files": false
  },
  "lsp": {
    "request_timeout_ms": 4000,
    "servers": [
      {
        "id": "typescript",
        "display_name": "TypeScript Language Server",
        "command": "typescript-language-server",
        "args": [
          "--stdio"
        ],
        "languages": [
          "typescript",
          "typescriptreact",
          "javascript",
          "javascriptreact"
        ],
        "enabled": true
      }
    ]
  }
})";

}  // namespace mivo
