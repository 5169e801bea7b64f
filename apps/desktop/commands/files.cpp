#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "file_io.hpp"
#include "index_hooks.hpp"
#include "lsp_hooks.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/save_journal.hpp"
#include "mivo/model/store.hpp"
#include "structure/tasks.hpp"

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

namespace mivo::desktop::commands {

namespace {

// Opens `path` beneath the root, or -errno (never an escape: that is thrown as the guard's error).
int open_at_root(const RootDir& root, const std::string& path, int flags) {
  reject_nul(path);
  const std::optional<std::string> relative = root.relative(path);
  if (!relative) throw_outside(root, path);
  const int fd = open_beneath_relative(root, *relative, flags);
  if (fd == -EXDEV) throw_outside(root, path);
  return fd;
}

// The entry at `path`, links followed, opened without opening what it is (O_PATH), with its
// metadata; PathNotFound carrying the path as sent when there is none.
struct Found {
  UniqueFd handle;
  struct stat st {};
};

Found find_existing(const RootDir& root, const std::string& path) {
  Found found;
  found.handle = UniqueFd(open_at_root(root, path, O_PATH));
  if (!found.handle || ::fstat(found.handle.get(), &found.st) != 0)
    throw AppError(ErrorKind::PathNotFound, path_display(path));
  return found;
}

// The directory whose guard stands for a path that may not exist yet: its parent, or the root
// when the path has none.
std::string guarded_parent(const std::string& root, const std::string& path) {
  return parent_dir(path).value_or(root);
}

}  // namespace

std::vector<FileEntry> list_directory(CommandContext& ctx, std::string path, std::optional<bool> show_hidden_files) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_inside_workspace(root, path);
  const RootDir root_dir = RootDir::open(root);
  const Found found = find_existing(root_dir, path);
  if (!S_ISDIR(found.st.st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(path));
  const bool show_hidden = show_hidden_files.value_or(false);

  // The very directory that was found is listed, whatever happens to its name meanwhile.
  const int fd = ::openat(found.handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw AppError::from_errno(errno);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw AppError::from_errno(err);
  }

  struct Listed {
    FileEntry entry;
    std::string key;
  };
  std::vector<Listed> listed;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view raw = item->d_name;
    if (raw == "." || raw == ".." || raw == ".mivo") continue;
    if (raw.starts_with('.') && !show_hidden) continue;
    struct stat st {};
    const bool is_dir = ::fstatat(fd, item->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    FileEntry entry{path_display(raw), path_display(join_path(path, raw)), is_dir, std::nullopt};
    // The same lower-casing as everywhere else, whatever the user's locale.
    std::string key = structure::lower_case(entry.name);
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
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_inside_workspace(root, path);
  const RootDir root_dir = RootDir::open(root);
  if (S_ISDIR(find_existing(root_dir, path).st.st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(path));
  std::string text = read_regular_file(root_dir, path);
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
  return text;
}

void write_file(CommandContext& ctx, std::string path, std::string content) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_inside_workspace(root, guarded_parent(root, path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // An existing entry, a link included, must resolve inside the workspace itself.
    ensure_inside_workspace(root, path);
  }
  // The file is reached beneath the root: its folder, and a link at its place followed to the
  // final target, so that what was checked is what is written.
  const RootDir root_dir = RootDir::open(root);
  const ParentAndName target = open_parent_beneath(root_dir, path, true);
  if (target.trailing_slash) throw AppError::from_errno(EISDIR);
  // A file written in place (hard links, another owner, ...) has its old content kept until
  // the new one is synced, so that a save cut short is undone at the next open.
  SaveRecovery recovery(root, root_dir.relative(path).value_or(path), content);
  save_file_at(target.dir.get(), target.name, content, path, {.backup = &recovery});

  start_file_reindex(root, path);
  {
    auto lsp_slot = ctx.state.lsp.lock();
    if (std::shared_ptr<lsp::LspManager> manager = *lsp_slot) notify_document_saved(manager, path);
  }
}

void create_file(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_creatable_inside_workspace(root, path);
  const RootDir root_dir = RootDir::open(root);
  if (auto parent = parent_dir(path)) create_dirs_beneath(root_dir, *parent);
  const ParentAndName target = open_parent_beneath(root_dir, path, false);
  if (target.trailing_slash) throw AppError::from_errno(EISDIR);
  // O_EXCL: anything at the path, a dangling link too, is "already exists"; links are not followed.
  const int fd =
      ::openat(target.dir.get(), target.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw AppError::from_errno(errno);
  ::close(fd);
  start_file_reindex(root, path);
}

void create_directory(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_creatable_inside_workspace(root, path);
  // An existing directory is fine; an existing non-directory, a dangling link included, is
  // the system's already-exists error.
  create_dirs_beneath(RootDir::open(root), path);
}

void rename_file(CommandContext& ctx, std::string from, std::string to) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(from);
  reject_nul(to);
  ensure_inside_workspace(root, from);
  ensure_inside_workspace(root, guarded_parent(root, to));
  const RootDir root_dir = RootDir::open(root);
  find_existing(root_dir, from);  // PathNotFound (from) when it does not resolve
  // The entry itself is moved, a link included. A trailing "/" asks for a directory: anything
  // else fails before a folder is created.
  const ParentAndName source = open_parent_beneath(root_dir, from, false);
  struct stat st {};
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw AppError::from_errno(errno);
  if ((source.trailing_slash || to.ends_with('/')) && !S_ISDIR(st.st_mode)) throw AppError::from_errno(ENOTDIR);
  if (auto parent = parent_dir(to)) create_dirs_beneath(root_dir, *parent);
  const ParentAndName destination = open_parent_beneath(root_dir, to, false);
  if (::renameat(source.dir.get(), source.name.c_str(), destination.dir.get(), destination.name.c_str()) != 0)
    throw AppError::from_errno(errno);
  // The entries of what was moved go with it: those at the old place are dropped, and what is
  // now at the new place is indexed (a folder with the files below it).
  start_file_reindex(root, from);
  start_file_reindex(root, to);
}

void delete_file(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_inside_workspace(root, path);
  const RootDir root_dir = RootDir::open(root);
  find_existing(root_dir, path);  // PathNotFound (path) when it does not resolve
  if (root_dir.relative(path) == std::optional<std::string>(".")) {
    // The workspace folder itself: what is below it, then the folder by its own name.
    std::string folder = root;
    while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
    const auto slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    const UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!above) throw AppError::from_errno(errno);
    remove_tree_at(above.get(), slash == std::string::npos ? folder : folder.substr(slash + 1));
    return;
  }
  // Never follows a link: a link is removed itself, also when the path ends in "/"; a
  // directory is removed with everything below it, links met there removed as links.
  const ParentAndName target = open_parent_beneath(root_dir, path, false);
  // The entries of what is removed go, also of what a failing removal took before it stopped.
  try {
    remove_tree_at(target.dir.get(), target.name);
  } catch (const AppError&) {
    start_file_reindex(root, path);
    throw;
  }
  start_file_reindex(root, path);
}

}  // namespace mivo::desktop::commands
