#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "mivo/model/records.hpp"

namespace mivo::desktop::commands {

std::vector<std::string> get_workspace_files(CommandContext& ctx, std::optional<bool> include_hidden_files);
std::vector<DocumentSymbol> get_symbols(CommandContext& ctx, std::string path);
std::vector<TaskItem> get_tasks(CommandContext& ctx);
// The flattened symbols of the whole index, written straight from it as the answer's text.
JsonText get_workspace_symbols(CommandContext& ctx);
// The same answer built as records, the reference for the text (tests).
std::vector<DocumentSymbol> collect_workspace_symbols(const WorkspaceIndex& index);
std::string write_workspace_symbols(const WorkspaceIndex& index);
TaskItem update_task(CommandContext& ctx, TaskUpdate update);

}  // namespace mivo::desktop::commands
