#include "workspace.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "index_hooks.hpp"
#include "lsp_hooks.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/store.hpp"

namespace mivo::desktop::commands {

namespace {

// Takes the manager out of the language-server slot and stops its servers, with the slot held
// until the reference is dropped.
void stop_current_manager(AppState& state) {
  auto slot = state.lsp.lock();
  std::shared_ptr<lsp::LspManager> manager = std::move(*slot);
  *slot = nullptr;
  if (manager) {
    stop_all_servers(manager);
    manager.reset();
  }
}

std::string recent_workspaces_path(const std::string& config) { return join_path(config, "recent_workspaces.json"); }

}  // namespace

// ---- the workspace -------------------------------------------------------------------------

WorkspaceInfo open_workspace(CommandContext& ctx, std::string path) {
  // Nothing in the state changes until the folder and its store have been read.
  LoadedWorkspace loaded = load_workspace_state(path);
  WorkspaceState next{path, loaded.servers, loaded.request_timeout_ms, loaded.settings};

  stop_current_manager(ctx.state);
  ctx.state.terminals->kill_all();
  *ctx.state.workspace.lock() = std::move(next);

  // A failure here leaves the new workspace open without a manager.
  auto manager = build_lsp_manager(path, std::move(loaded.servers), loaded.request_timeout_ms, ctx.emitter);
  *ctx.state.lsp.lock() = std::move(manager);

  start_full_index_build(path);

  try {
    push_recent_workspace(app_config_dir(), path);
  } catch (const std::exception&) {
    // The recent list is a convenience: no home directory or an unwritable one is not a failure.
  }
  return WorkspaceInfo{path, loaded.settings};
}

WorkspaceInfo get_workspace_info(CommandContext& ctx) {
  auto slot = ctx.state.workspace.lock();
  const WorkspaceState& ws = held_workspace(slot);
  return WorkspaceInfo{ws.root, ws.settings};
}

void close_workspace(CommandContext& ctx) {
  stop_current_manager(ctx.state);
  ctx.state.terminals->kill_all();
  ctx.state.workspace.lock()->reset();
}

WorkspaceSettings update_workspace_settings(CommandContext& ctx, WorkspaceSettings settings) {
  auto slot = ctx.state.workspace.lock();
  WorkspaceState& ws = held_workspace(slot);
  const std::string meta = metadata_dir(ws.root);
  WorkspaceConfig config = load_workspace_config(meta);
  config.settings = settings;
  save_workspace_config(meta, config);
  // Only the settings: the servers and time-out stay as they were when the workspace opened.
  ws.settings = settings;
  return settings;
}

// ---- recent files of the workspace ---------------------------------------------------------

std::vector<RecentItem> get_recent_files(CommandContext& ctx) {
  auto slot = ctx.state.workspace.lock();
  return load_recent_files(metadata_dir(held_workspace(slot).root)).items;
}

std::vector<RecentItem> record_recent_file(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  ensure_inside_workspace(root, path);
  return push_recent_file(metadata_dir(root), path).items;
}

// ---- per-user settings and recent workspaces -----------------------------------------------

AppSettings get_app_settings(CommandContext&) { return load_app_settings(app_config_dir()); }

AppSettings update_app_settings(CommandContext&, AppSettings settings) {
  const std::string config = app_config_dir();
  create_dir_all(config);
  write_app_settings_file(join_path(config, "settings.json"), settings.version, settings.theme);
  return settings;
}

std::vector<RecentItem> get_recent_workspaces(CommandContext&) { return load_recent_workspaces(app_config_dir()).items; }

std::vector<RecentItem> remove_recent_workspace(CommandContext&, std::string path) {
  const std::string config = app_config_dir();
  create_dir_all(config);
  RecentList list = load_recent_workspaces(config);
  std::erase_if(list.items, [&](const RecentItem& item) { return item.path == path; });
  write_recent_list_file(recent_workspaces_path(config), list);
  return list.items;
}

void record_recent_workspace(CommandContext&, std::string path) { push_recent_workspace(app_config_dir(), path); }

}  // namespace mivo::desktop::commands
