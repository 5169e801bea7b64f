#include "mivo/model/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/save_journal.hpp"

namespace mivo {

namespace {

bool has_metadata(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

template <class T>
std::string record_text(const T& record) {
  return write_pretty_record(record);
}

template <class T>
void write_record_file(const std::string& path, const T& record) {
  write_file_atomic(path, record_text(record));
}

// The directory holding `path`, opened (O_PATH), for writing the kept copy beside it.
UniqueFd open_dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw AppError::from_errno(errno);
  return fd;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Read-or-reset for the per-user files, which belong to the user: links there are the user's
// own and are followed.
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
    // Damaged: keep the user's bytes before the default takes the file's place. The copy is
    // created fresh beside the file, never written through a link. If it cannot be kept, the
    // error is returned and the file stays as it is.
    replace_file_at(open_dir_of(path).get(), base_name(path) + ".corrupt", text);
    write_record_file(path, fallback);
    return fallback;
  }
}

// ---- the workspace store -------------------------------------------------------------------
// Everything in `.mivo` comes from the folder, which may have been crafted: the store reaches
// its directories and files beneath the workspace root and never through a link. A link in
// the place of a store directory or file is replaced, not followed.

// A store directory `name` in `parent`, opened; created when missing and `create` is set.
UniqueFd open_store_dir(int parent, const std::string& name, bool create) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISLNK(st.st_mode)) throw AppError::from_errno(S_ISDIR(st.st_mode) ? err : EEXIST);
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) throw AppError::from_errno(errno);
    } else if (errno != ENOENT || !create) {
      throw AppError::from_errno(errno);
    }
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) throw AppError::from_errno(errno);
  }
  throw AppError::from_errno(ELOOP);
}

// meta (root/.mivo as the callers pass it) split into the root and the store's own name.
struct StorePlace {
  std::string root;
  std::string name;
};

StorePlace store_place(const std::string& meta) {
  std::string trimmed = meta;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {".", trimmed};
  return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

// The store directory, or one of its sub-directories ("index", "tasks"; empty for itself).
UniqueFd open_store(const std::string& meta, const std::string& sub, bool create) {
  const StorePlace place = store_place(meta);
  const RootDir root = RootDir::open(place.root);
  UniqueFd dir = open_store_dir(root.fd(), place.name, create);
  if (sub.empty()) return dir;
  return open_store_dir(dir.get(), sub, create);
}

// A store file: its directory under meta and its name.
struct StoreFile {
  std::string sub;
  std::string name;
};

const StoreFile kIndexFile{"index", "manifest.json"};
const StoreFile kTaskFile{"tasks", "cache.json"};
const StoreFile kMetadataVersionFile{"", "metadata-version.json"};
const StoreFile kWorkspaceFile{"", "workspace.json"};
const StoreFile kSessionFile{"", "session.json"};
const StoreFile kRecentFile{"", "recent.json"};

// The text goes to the file in pieces of about this size as it is made: a manifest of a
// hundred megabytes is never held whole beside the records it is made from.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;

template <class T>
void write_store_file(const std::string& meta, const StoreFile& file, const T& record) {
  const UniqueFd dir = open_store(meta, file.sub, false);
  replace_file_at(dir.get(), file.name, [&](const std::function<void(std::string_view)>& put) {
    std::string text;
    text.reserve(kWritePiece + kWritePiece / 4);
    TextWriter writer(text, 2);
    writer.flush_every(kWritePiece, put);
    Codec<T>::write_text(record, writer);  // a failure to encode leaves the file as it was
    put(text);
  });
}

// Read-or-reset in the store. A link, or anything that is not a regular file or a directory,
// counts as damaged without being opened: its bytes are neither read nor kept.
template <class T>
T read_or_reset_store(const std::string& meta, const StoreFile& file, const T& fallback) {
  const UniqueFd dir = open_store(meta, file.sub, false);
  struct stat st {};
  if (::fstatat(dir.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    replace_file_at(dir.get(), file.name, record_text(fallback));
    return fallback;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir.get(), file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP) throw AppError::from_errno(errno);
    if (fd >= 0) {
      // The fast reader checks the UTF-8 of what it reads; only a text it leaves is checked
      // whole here, so that bytes that are not UTF-8 still fail the read.
      const std::string text = read_bytes_fd(fd);  // closes fd
      if (std::optional<T> read = try_read_record_text<T>(text)) return std::move(*read);
      if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
      try {
        return read_record_document<T>(text);
      } catch (const CodecError&) {
        // Damaged: the user's bytes are kept beside it first (see read_or_reset).
        replace_file_at(dir.get(), file.name + ".corrupt", text);
      }
    }
  }
  replace_file_at(dir.get(), file.name, record_text(fallback));
  return fallback;
}

const char* env_value(const char* name) { return std::getenv(name); }

}  // namespace

// ---- the workspace -------------------------------------------------------------------------

std::string metadata_dir(const std::string& root) { return join_path(root, ".mivo"); }

LoadedWorkspace load_workspace_state(const std::string& root) {
  reject_nul(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) throw AppError(ErrorKind::PathNotFound, path_display(root));
  if (!S_ISDIR(st.st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(root));
  const std::string meta = metadata_dir(root);
  ensure_metadata_layout(meta);
  // What a process that ended while writing left behind: saves cut short are undone, and
  // temporary files removed. The journal of saves is the user's own; one that the folder
  // brings along (as an earlier Mivo kept it) is never acted on.
  try {
    const UniqueFd store = open_store(meta, "", false);
    const int fd = ::openat(store.get(), kSaveJournalDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR* shipped = fd < 0 ? nullptr : ::fdopendir(fd)) {
      const dirent* item = nullptr;
      while ((item = ::readdir(shipped)) != nullptr && item->d_name[0] == '.') {
      }
      if (item != nullptr)
        std::fprintf(stderr, "mivo: %s was left as it is: saves cut short are recovered from the user's own journal only\n",
                     utf8_lossy(join_path(meta, kSaveJournalDir)).c_str());
      ::closedir(shipped);
    } else if (fd >= 0) {
      ::close(fd);
    }
  } catch (const AppError&) {
  }
  recover_interrupted_saves(root);
  for (const char* sub : {"", "index", "tasks"}) {
    try {
      remove_own_temps_at(open_store(meta, sub, false).get());
    } catch (const AppError&) {
    }
  }
  WorkspaceConfig config = load_workspace_config(meta);
  return LoadedWorkspace{root, std::move(config.lsp.servers), config.lsp.request_timeout_ms, config.settings};
}

void ensure_metadata_layout(const std::string& meta) {
  const StorePlace place = store_place(meta);
  create_dir_all(place.root);
  const UniqueFd store = open_store(meta, "", true);
  for (const char* dir : {"index", "cache", "previews", "tasks"}) open_store_dir(store.get(), dir, true);

  auto write_missing = [&](const StoreFile& file, const auto& fallback) {
    const UniqueFd dir = file.sub.empty() ? UniqueFd() : open_store_dir(store.get(), file.sub, true);
    struct stat st {};
    const int at = file.sub.empty() ? store.get() : dir.get();
    // A link is not a store file: it is replaced, never followed.
    if (::fstatat(at, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
      replace_file_at(at, file.name, record_text(fallback));
  };
  write_missing(kIndexFile, WorkspaceIndex{});
  write_missing(kTaskFile, TaskCache{});
  write_missing(kMetadataVersionFile, MetadataVersion{});
  write_missing(kWorkspaceFile, default_workspace_config());
  write_missing(kSessionFile, SessionState{});
  write_missing(kRecentFile, RecentList{});
}

WorkspaceConfig load_workspace_config(const std::string& meta) {
  return read_or_reset_store(meta, kWorkspaceFile, default_workspace_config());
}

void save_workspace_config(const std::string& meta, const WorkspaceConfig& config) {
  write_store_file(meta, kWorkspaceFile, config);
}

void write_workspace_config_file(const std::string& path, const WorkspaceConfig& config) {
  write_record_file(path, config);
}

std::string index_manifest_path(const std::string& meta) { return join_path(meta, "index/manifest.json"); }

WorkspaceIndex load_workspace_index(const std::string& meta) {
  return read_or_reset_store(meta, kIndexFile, WorkspaceIndex{});
}

void save_workspace_index(const std::string& meta, const WorkspaceIndex& index) {
  write_store_file(meta, kIndexFile, index);
}

void write_index_manifest_file(const std::string& path, const WorkspaceIndex& index) {
  write_record_file(path, index);
}

std::string task_cache_path(const std::string& meta) { return join_path(meta, "tasks/cache.json"); }

TaskCache load_task_cache(const std::string& meta) { return read_or_reset_store(meta, kTaskFile, TaskCache{}); }

void save_task_cache(const std::string& meta, const TaskCache& cache) { write_store_file(meta, kTaskFile, cache); }

void write_task_cache_file(const std::string& path, const TaskCache& cache) { write_record_file(path, cache); }

std::string session_path(const std::string& meta) { return join_path(meta, "session.json"); }

SessionState load_session(const std::string& meta) {
  return read_or_reset_store(meta, kSessionFile, SessionState{});
}

void save_session(const std::string& meta, const SessionState& session) {
  write_store_file(meta, kSessionFile, session);
}

void write_session_file(const std::string& path, const SessionState& session) { write_record_file(path, session); }

// ---- recent lists --------------------------------------------------------------------------

std::string recent_files_path(const std::string& meta) { return join_path(meta, "recent.json"); }

RecentList load_recent_files(const std::string& meta) { return read_or_reset_store(meta, kRecentFile, RecentList{}); }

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
  write_store_file(meta, kRecentFile, list);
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
