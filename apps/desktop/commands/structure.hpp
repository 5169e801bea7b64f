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
std::vector<DocumentSymbol> get_workspace_symbols(CommandContext& ctx);
TaskItem update_task(CommandContext& ctx, TaskUpdate update);

}  // namespace mivo::desktop::commands
