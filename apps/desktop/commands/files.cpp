#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "file_io.hpp"
#include "index_hooks.hpp"
#include "lsp_hooks.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"

namespace mivo::desktop::commands {

namespace {

// The metadata of `path` with links followed, or PathNotFound carrying the path as sent.
struct stat existing_metadata(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw AppError(ErrorKind::PathNotFound, path_display(path));
  return st;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The full Unicode lower-case mapping of valid UTF-8 text.
std::string unicode_lower(const std::string& text) {
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size())),
                                                 &g_free);
  return lower ? std::string(lower.get()) : text;
}

// Creates `path`'s parent with its missing ancestors, when it has one.
void create_parent(const std::string& path) {
  if (auto parent = parent_dir(path)) create_dir_all(*parent);
}

// The directory whose guard stands for a path that may not exist yet: its parent, or the root
// when the path has none.
std::string guarded_parent(const std::string& root, const std::string& path) {
  return parent_dir(path).value_or(root);
}

}  // namespace

std::vector<FileEntry> list_directory(CommandContext& ctx, std::string path, std::optional<bool> show_hidden_files) {
  auto slot = ctx.state.workspace.lock();
  ensure_inside_workspace(held_workspace(slot).root, path);
  if (!S_ISDIR(existing_metadata(path).st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(path));
  const bool show_hidden = show_hidden_files.value_or(false);

  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) throw AppError::from_errno(errno);

  struct Listed {
    FileEntry entry;
    std::string key;
  };
  std::vector<Listed> listed;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view raw = item->d_name;
    if (raw == "." || raw == ".." || raw == ".mivo") continue;
    if (raw.starts_with('.') && !show_hidden) continue;
    const std::string joined = join_path(path, raw);
    FileEntry entry{path_display(raw), path_display(joined), is_directory(joined), std::nullopt};
    std::string key = unicode_lower(entry.name);
    listed.push_back({std::move(entry), std::move(key)});
  }

  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // std::string compares bytes as unsigned char: UTF-8 order
  });
  std::vector<FileEntry> entries;
  entries.reserve(listed.size());
  for (auto& l : listed) entries.push_back(std::move(l.entry));
  return entries;
}

std::string read_file(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  ensure_inside_workspace(held_workspace(slot).root, path);
  if (S_ISDIR(existing_metadata(path).st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(path));
  std::string text = read_regular_file(path);
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
  return text;
}

void write_file(CommandContext& ctx, std::string path, std::string content) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  ensure_inside_workspace(root, guarded_parent(root, path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // An existing entry, a link included, must resolve inside the workspace itself.
    ensure_inside_workspace(root, path);
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw_not_regular(path);
  }
  create_parent(path);
  // A temporary file renamed over the target: a failed write leaves the old content whole.
  write_file_atomic(path, content);

  start_file_reindex(root, path);
  {
    auto lsp_slot = ctx.state.lsp.lock();
    if (std::shared_ptr<lsp::LspManager> manager = *lsp_slot) notify_document_saved(manager, path);
  }
}

void create_file(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  ensure_creatable_inside_workspace(held_workspace(slot).root, path);
  create_parent(path);
  // O_EXCL: anything at the path, a dangling link too, is "already exists"; links are not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw AppError::from_errno(errno);
  ::close(fd);
}

void create_directory(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  ensure_creatable_inside_workspace(held_workspace(slot).root, path);
  create_parent(path);
  // An existing directory is fine; an existing non-directory, a dangling link included, is
  // the system's already-exists error. mkdir never follows a link in the last component.
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    if (err != EEXIST || !is_directory(path)) throw AppError::from_errno(err);
  }
}

void rename_file(CommandContext& ctx, std::string from, std::string to) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  ensure_inside_workspace(root, from);
  ensure_inside_workspace(root, guarded_parent(root, to));
  rename_path(from, to);
}

void delete_file(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  ensure_inside_workspace(held_workspace(slot).root, path);
  existing_metadata(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw AppError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) {
    // remove_all never follows the links it meets below the directory.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throw AppError::from_error_code(ec);
  } else if (::unlink(path.c_str()) != 0) {  // a link itself, never its target
    throw AppError::from_errno(errno);
  }
}

}  // namespace mivo::desktop::commands
