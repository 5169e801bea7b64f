/*
 * Declares the workspace commands: open, describe, close and configure the open workspace and its
 * recent files, plus per-user settings and recent workspaces, which do not depend on an open
 * workspace.
 */
#pragma once

#include <string>
#include <vector>

#include "common.hpp"
#include "mivo/model/records.hpp"

namespace mivo::desktop::commands {

// Replaces any open workspace, stopping its language servers and killing every terminal.
WorkspaceInfo open_workspace(CommandContext& ctx, std::string path);
WorkspaceInfo get_workspace_info(CommandContext& ctx);
void close_workspace(CommandContext& ctx);
WorkspaceSettings update_workspace_settings(CommandContext& ctx, WorkspaceSettings settings);

std::vector<RecentItem> get_recent_files(CommandContext& ctx);
std::vector<RecentItem> record_recent_file(CommandContext& ctx, std::string path);
AppSettings get_app_settings(CommandContext& ctx);
AppSettings update_app_settings(CommandContext& ctx, AppSettings settings);
std::vector<RecentItem> get_recent_workspaces(CommandContext& ctx);
std::vector<RecentItem> remove_recent_workspace(CommandContext& ctx, std::string path);
void record_recent_workspace(CommandContext& ctx, std::string path);

}  // namespace mivo::desktop::commands
