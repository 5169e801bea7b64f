#pragma once
// The one managed state of the application, created empty at start-up and alive until the
// process ends. Lock order: the workspace slot before the language-server slot.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lsp/lsp_manager.hpp"
#include "mivo/model/records.hpp"
#include "terminal/terminal_manager.hpp"

namespace mivo::desktop {

// The open workspace, as open_workspace read it.
struct WorkspaceState {
  std::string root;  // exactly as the page sent it
  std::vector<LspServerConfig> servers;
  std::uint64_t request_timeout_ms = 4000;
  WorkspaceSettings settings;
};

// A value behind a plain mutex; lock() hands out a guard that dereferences to the value.
template <class T>
class Slot {
 public:
  class Guard {
   public:
    explicit Guard(Slot& slot) : lock_(slot.mutex_), value_(slot.value_) {}
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_{};
};

struct AppState {
  Slot<std::optional<WorkspaceState>> workspace;
  Slot<std::shared_ptr<lsp::LspManager>> lsp;
  std::shared_ptr<terminal::TerminalManager> terminals = std::make_shared<terminal::TerminalManager>();
};

}  // namespace mivo::desktop
