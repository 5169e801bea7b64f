#pragma once

#include <string>
#include <string_view>

#include "../app_state.hpp"
#include "../dispatcher.hpp"
#include "mivo/model/app_error.hpp"

namespace mivo::desktop::commands {

// The answer of a command whose feature is not in this build yet.
[[noreturn]] inline void not_available(std::string_view name) {
  throw AppError(ErrorKind::Unknown, "the command " + std::string(name) + " is not available in this version");
}

using WorkspaceSlot = Slot<std::optional<WorkspaceState>>::Guard;

// The open workspace behind a held slot, or WorkspaceNotOpen. For commands that keep the slot
// locked until their answer is built.
inline WorkspaceState& held_workspace(const WorkspaceSlot& slot) {
  if (!slot->has_value()) throw AppError::workspace_not_open();
  return **slot;
}

// A copy of the open workspace's root, or WorkspaceNotOpen.
inline std::string workspace_root(AppState& state) {
  auto slot = state.workspace.lock();
  if (!slot->has_value()) throw AppError::workspace_not_open();
  return (*slot)->root;
}

}  // namespace mivo::desktop::commands
