#pragma once
// The per-workspace store (`.mivo` at the workspace root) and the per-user files in the
// configuration directory. Plain functions on paths: nothing is cached or locked here, every
// call goes to the file system. Failures are thrown as AppError.
//
// Reading follows one rule everywhere: a missing file is created with its default; a file that
// exists but does not parse as its record is kept beside itself as "<name>.corrupt" (created
// fresh, never through a link) and then overwritten with the default. A file that cannot be
// read (no permission, a directory in its place, bytes that are not UTF-8) is an error and is
// left alone. Every write replaces the whole file atomically.
//
// The workspace store (the functions taking `meta`) trusts nothing in the folder: its
// directories and files are reached beneath the workspace root and never through a link. A
// link in their place is replaced rather than followed, and one met by a reader counts as
// damaged without its target being read. The write_*_file functions taking a path, used for
// the per-user files, follow links as the user set them up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/model/records.hpp"

namespace mivo {

inline constexpr std::size_t kRecentWorkspacesLimit = 20;
inline constexpr std::size_t kRecentFilesLimit = 40;

// What open_workspace keeps of a workspace: the root as passed, and its configuration.
struct LoadedWorkspace {
  std::string root;
  std::vector<LspServerConfig> servers;
  std::uint64_t request_timeout_ms = 4000;
  WorkspaceSettings settings;
};

// ---- the workspace -------------------------------------------------------------------------

// root/.mivo
std::string metadata_dir(const std::string& root);

// Root missing or unreadable: PathNotFound (root). Not a directory: NotADirectory (root).
// Then creates what is missing of the layout and reads workspace.json.
LoadedWorkspace load_workspace_state(const std::string& root);

// Creates meta, its four directories and, for each file that is missing, its default.
// Existing files are not opened.
void ensure_metadata_layout(const std::string& meta);

WorkspaceConfig load_workspace_config(const std::string& meta);
void save_workspace_config(const std::string& meta, const WorkspaceConfig& config);
void write_workspace_config_file(const std::string& path, const WorkspaceConfig& config);

std::string index_manifest_path(const std::string& meta);
WorkspaceIndex load_workspace_index(const std::string& meta);
void save_workspace_index(const std::string& meta, const WorkspaceIndex& index);
void write_index_manifest_file(const std::string& path, const WorkspaceIndex& index);

std::string task_cache_path(const std::string& meta);
TaskCache load_task_cache(const std::string& meta);
void save_task_cache(const std::string& meta, const TaskCache& cache);
void write_task_cache_file(const std::string& path, const TaskCache& cache);

// meta/session.json, read with the reset rule (default: version 1, no tabs, no active tab).
std::string session_path(const std::string& meta);
SessionState load_session(const std::string& meta);
void save_session(const std::string& meta, const SessionState& session);
void write_session_file(const std::string& path, const SessionState& session);

// ---- recent lists --------------------------------------------------------------------------

std::string recent_files_path(const std::string& meta);
RecentList load_recent_files(const std::string& meta);
RecentList load_recent_list(const std::string& path, const RecentList& fallback);
void write_recent_list_file(const std::string& path, const RecentList& list);

// Drops every item equal to `path` byte for byte, puts {path, now} first and keeps `limit`
// items. The list's version is kept.
void push_recent_item(RecentList& list, const std::string& path, std::size_t limit);

// Loads meta/recent.json, pushes `path` (limit 40) and writes the list back; returns it.
RecentList push_recent_file(const std::string& meta, const std::string& path);

// ---- per-user files ------------------------------------------------------------------------

// $XDG_CONFIG_HOME/mivo (when set and not empty), else $HOME/.config/mivo, else
// $USERPROFILE/.config/mivo; none set: IoError "Home directory is not set". Not created here.
std::string app_config_dir();

// config/settings.json with the reset rule (default: version 1, theme "system"). The
// directory is not created: with no directory the default's write fails with PathNotFound.
AppSettings load_app_settings(const std::string& config);
void write_app_settings_file(const std::string& path, std::uint32_t version, Theme theme);

// config/recent_workspaces.json with the reset rule (default: version 1, no items).
RecentList load_recent_workspaces(const std::string& config);
// Creates config with its parents, loads the list, pushes `path` (limit 20), writes it back.
RecentList push_recent_workspace(const std::string& config, const std::string& path);

}  // namespace mivo
