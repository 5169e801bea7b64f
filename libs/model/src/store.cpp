#include "mivo/model/store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "mivo/model/app_error.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"

namespace mivo {

namespace {

bool has_metadata(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

template <class T>
void write_record_file(const std::string& path, const T& record) {
  write_file_atomic(path, write_pretty(to_json(record)));
}

template <class T>
T read_or_reset(const std::string& path, const T& fallback) {
  if (!has_metadata(path)) {
    write_record_file(path, fallback);
    return fallback;
  }
  const std::string text = read_text_file(path);
  try {
    return read_record_text<T>(text);
  } catch (const CodecError&) {
    // Damaged: keep the user's bytes before the default takes the file's place. If they cannot
    // be kept, the error is returned and the file stays as it is.
    write_file_atomic(path + ".corrupt", text);
    write_record_file(path, fallback);
    return fallback;
  }
}

const char* env_value(const char* name) { return std::getenv(name); }

}  // namespace

// ---- the workspace -------------------------------------------------------------------------

std::string metadata_dir(const std::string& root) { return join_path(root, ".mivo"); }

LoadedWorkspace load_workspace_state(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw AppError(ErrorKind::PathNotFound, path_display(root));
  if (!S_ISDIR(st.st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(root));
  const std::string meta = metadata_dir(root);
  ensure_metadata_layout(meta);
  WorkspaceConfig config = load_workspace_config(meta);
  return LoadedWorkspace{root, std::move(config.lsp.servers), config.lsp.request_timeout_ms, config.settings};
}

void ensure_metadata_layout(const std::string& meta) {
  create_dir_all(meta);
  for (const char* dir : {"index", "cache", "previews", "tasks"}) create_dir_all(join_path(meta, dir));

  auto write_missing = [](const std::string& path, const auto& fallback) {
    if (!has_metadata(path)) write_record_file(path, fallback);
  };
  write_missing(index_manifest_path(meta), WorkspaceIndex{});
  write_missing(task_cache_path(meta), TaskCache{});
  write_missing(join_path(meta, "metadata-version.json"), MetadataVersion{});
  write_missing(join_path(meta, "workspace.json"), default_workspace_config());
  write_missing(session_path(meta), SessionState{});
  write_missing(recent_files_path(meta), RecentList{});
}

WorkspaceConfig load_workspace_config(const std::string& meta) {
  return read_or_reset(join_path(meta, "workspace.json"), default_workspace_config());
}

void save_workspace_config(const std::string& meta, const WorkspaceConfig& config) {
  write_workspace_config_file(join_path(meta, "workspace.json"), config);
}

void write_workspace_config_file(const std::string& path, const WorkspaceConfig& config) {
  write_record_file(path, config);
}

std::string index_manifest_path(const std::string& meta) { return join_path(meta, "index/manifest.json"); }

WorkspaceIndex load_workspace_index(const std::string& meta) {
  return read_or_reset(index_manifest_path(meta), WorkspaceIndex{});
}

void save_workspace_index(const std::string& meta, const WorkspaceIndex& index) {
  write_index_manifest_file(index_manifest_path(meta), index);
}

void write_index_manifest_file(const std::string& path, const WorkspaceIndex& index) {
  write_record_file(path, index);
}

std::string task_cache_path(const std::string& meta) { return join_path(meta, "tasks/cache.json"); }

TaskCache load_task_cache(const std::string& meta) { return read_or_reset(task_cache_path(meta), TaskCache{}); }

void save_task_cache(const std::string& meta, const TaskCache& cache) {
  write_task_cache_file(task_cache_path(meta), cache);
}

void write_task_cache_file(const std::string& path, const TaskCache& cache) { write_record_file(path, cache); }

std::string session_path(const std::string& meta) { return join_path(meta, "session.json"); }

SessionState load_session(const std::string& meta) { return read_or_reset(session_path(meta), SessionState{}); }

void write_session_file(const std::string& path, const SessionState& session) { write_record_file(path, session); }

// ---- recent lists --------------------------------------------------------------------------

std::string recent_files_path(const std::string& meta) { return join_path(meta, "recent.json"); }

RecentList load_recent_files(const std::string& meta) { return load_recent_list(recent_files_path(meta), RecentList{}); }

RecentList load_recent_list(const std::string& path, const RecentList& fallback) {
  return read_or_reset(path, fallback);
}

void write_recent_list_file(const std::string& path, const RecentList& list) { write_record_file(path, list); }

void push_recent_item(RecentList& list, const std::string& path, std::size_t limit) {
  std::erase_if(list.items, [&](const RecentItem& item) { return item.path == path; });
  list.items.insert(list.items.begin(), RecentItem{path, utc_timestamp_now()});
  if (list.items.size() > limit) list.items.resize(limit);
}

RecentList push_recent_file(const std::string& meta, const std::string& path) {
  RecentList list = load_recent_files(meta);
  push_recent_item(list, path, kRecentFilesLimit);
  write_recent_list_file(recent_files_path(meta), list);
  return list;
}

// ---- per-user files ------------------------------------------------------------------------

std::string app_config_dir() {
  if (const char* xdg = env_value("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') return join_path(xdg, "mivo");
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* home = env_value(name)) return join_path(join_path(home, ".config"), "mivo");
  throw AppError(ErrorKind::IoError, "Home directory is not set");
}

AppSettings load_app_settings(const std::string& config) {
  return read_or_reset(join_path(config, "settings.json"), default_app_settings());
}

void write_app_settings_file(const std::string& path, std::uint32_t version, Theme theme) {
  write_record_file(path, AppSettings{version, theme});
}

RecentList load_recent_workspaces(const std::string& config) {
  return load_recent_list(join_path(config, "recent_workspaces.json"), RecentList{});
}

RecentList push_recent_workspace(const std::string& config, const std::string& path) {
  create_dir_all(config);
  RecentList list = load_recent_workspaces(config);
  push_recent_item(list, path, kRecentWorkspacesLimit);
  write_recent_list_file(join_path(config, "recent_workspaces.json"), list);
  return list;
}

}  // namespace mivo
