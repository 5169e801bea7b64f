#include "mivo/model/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/paths.hpp"

namespace mivo {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one resolution

// The components of a path: empty and "." components dropped, ".." kept.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

std::string join_components(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string absolute_text(const std::string& path) {
  if (path.starts_with('/')) return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string out = join_path(cwd, path);
  std::free(cwd);
  return out;
}

// `path` below `base` (both split): the rest, or nothing. The rest must not climb above `base`
// by its own ".." components; such a path is mapped through its resolved form instead.
std::optional<std::string> strip_prefix(const std::vector<std::string>& base, const std::vector<std::string>& path) {
  if (base.size() > path.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i)
    if (base[i] == ".." || base[i] != path[i]) return std::nullopt;
  long depth = 0;
  for (std::size_t i = base.size(); i < path.size(); ++i) {
    depth += path[i] == ".." ? -1 : 1;
    if (depth < 0) return std::nullopt;
  }
  return join_components(path, base.size());
}

// realpath of the nearest existing ancestor, with the missing components appended again.
std::optional<std::string> resolve_loosely(const std::string& path) {
  std::vector<std::string> parts = split_components(absolute_text(path));
  std::vector<std::string> missing;
  while (true) {
    std::string ancestor = "/" + (parts.empty() ? std::string() : join_components(parts, 0));
    if (char* resolved = ::realpath(ancestor.c_str(), nullptr)) {
      std::string out = resolved;
      std::free(resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == "..") return std::nullopt;
        out = join_path(out, *it);
      }
      return out;
    }
    if (parts.empty()) return std::nullopt;
    missing.push_back(parts.back());
    parts.pop_back();
  }
}

long raw_openat2(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// The target of the link `name` in `dir` ("" for the descriptor itself), or -errno.
int read_link_at(int dir, const char* name, std::string& target) {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    if (n < 0) return -errno;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      target = std::move(buffer);
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The resolution done by hand, one component at a time on descriptors that are held, for what
// openat2 refuses although it stays inside (an absolute link naming a place below the root) and
// for kernels without openat2. ".." is taken from the walk's own stack, so it never climbs
// above the root; every step opens without following, so nothing is resolved twice.
int walk_open(const RootDir& root, const std::string& canonical_root, const std::string& relative, int flags,
              mode_t mode) {
  std::deque<std::string> queue;
  for (std::string& part : split_components(relative)) queue.push_back(std::move(part));
  if (relative.ends_with('/')) queue.push_back(".");  // "dir/" must be a directory

  std::vector<UniqueFd> stack;
  stack.emplace_back(::openat(root.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!stack.back()) return -errno;
  const std::vector<std::string> root_parts = split_components(canonical_root);
  const bool want_nofollow = (flags & O_NOFOLLOW) != 0;
  int links = 0;

  // Follows a link found at the current place: its target goes in front of what is left.
  auto follow = [&](const std::string& target) -> int {
    if (++links > kMaxLinks) return -ELOOP;
    std::vector<std::string> parts = split_components(target);
    if (target.starts_with('/')) {
      const std::optional<std::string> inside = strip_prefix(root_parts, parts);
      if (!inside) return -EXDEV;
      stack.resize(1);
      parts = split_components(*inside);
    }
    if (target.ends_with('/') && queue.empty()) queue.push_front(".");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) queue.push_front(*it);
    return 0;
  };

  if (queue.empty()) queue.push_back(".");
  while (!queue.empty()) {
    const std::string part = std::move(queue.front());
    queue.pop_front();
    const bool last = queue.empty();
    const int here = stack.back().get();
    if (part == "." || part == "..") {
      if (part == ".." && stack.size() == 1) return -EXDEV;
      if (part == "..") stack.pop_back();
      if (last) {
        const int fd = ::openat(stack.back().get(), ".", flags | O_CLOEXEC, mode);
        return fd < 0 ? -errno : fd;
      }
      continue;
    }
    if (last) {
      if (!want_nofollow) {
        std::string target;
        if (read_link_at(here, part.c_str(), target) == 0) {
          if (const int err = follow(target); err != 0) return err;
          if (queue.empty()) queue.push_back(".");
          continue;
        }
      }
      const int fd = ::openat(here, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) {
        const int err = errno;
        if (err == ELOOP && !want_nofollow && links < kMaxLinks) {  // became a link meanwhile
          queue.push_front(part);
          ++links;
          continue;
        }
        return -err;
      }
      struct stat st {};
      if (!want_nofollow && (flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        queue.push_front(part);
        if (++links > kMaxLinks) return -ELOOP;
        continue;
      }
      return fd;
    }
    UniqueFd next(::openat(here, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -errno;
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (const int err = read_link_at(next.get(), "", target); err != 0) return err;
      if (const int err = follow(target); err != 0) return err;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    stack.push_back(std::move(next));
  }
  return -EINVAL;  // not reached: the last component returns above
}

std::string canonical_of(int fd, const std::string& fallback) {
  std::string target;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (read_link_at(AT_FDCWD, link.c_str(), target) == 0 && target.starts_with('/')) return target;
  if (char* resolved = ::realpath(fallback.c_str(), nullptr)) {
    std::string out = resolved;
    std::free(resolved);
    return out;
  }
  return fallback;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

RootDir RootDir::open(const std::string& root) {
  reject_nul(root);
  RootDir dir;
  dir.root_ = root;
  dir.fd_ = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.fd_) throw AppError(ErrorKind::IoError, os_error_message(errno));
  dir.canonical_ = canonical_of(dir.fd_.get(), root);
  return dir;
}

std::optional<std::string> RootDir::relative(const std::string& path) const {
  const std::vector<std::string> parts = split_components(absolute_text(path));
  std::optional<std::string> rest = strip_prefix(split_components(absolute_text(root_)), parts);
  if (!rest) rest = strip_prefix(split_components(canonical_), parts);
  if (!rest) {
    // Reached some other way, through a link elsewhere: map it through its resolved form.
    // The use that follows is still confined to the root by its descriptor.
    if (const std::optional<std::string> resolved = resolve_loosely(path))
      rest = strip_prefix(split_components(canonical_), split_components(*resolved));
  }
  if (rest && path.ends_with('/') && *rest != ".") *rest += '/';
  return rest;
}

void throw_outside(const RootDir& root, const std::string& path) {
  try {
    ensure_inside_workspace(root.path(), path);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::PermissionDenied) throw;
  }
  std::string resolved = path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  throw AppError(ErrorKind::PermissionDenied,
                 "Path " + path_display(resolved) + " is outside workspace " + path_display(canonical_of(root.fd(), root.path())));
}

void reject_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return;
  std::string shown;
  for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw AppError(ErrorKind::IoError, "Path contains a NUL byte: " + path_display(shown));
}

int open_beneath_relative(const RootDir& root, const std::string& relative, int flags, mode_t mode) {
  const std::uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    fd = raw_openat2(root.fd(), relative.c_str(), flags | O_CLOEXEC, mode, resolve);
    if (fd >= 0 || errno != EAGAIN) break;  // EAGAIN: a rename raced a ".." step
  }
  if (fd >= 0) return static_cast<int>(fd);
  const int err = errno;
  // EXDEV is also openat2's answer to an absolute link that names a place inside; ENOSYS and
  // EPERM (a filter refusing the call) mean the kernel offers no openat2.
  if (err == EXDEV || err == ENOSYS || err == EPERM || err == EAGAIN)
    return walk_open(root, canonical_of(root.fd(), root.path()), relative, flags, mode);
  return -err;
}

UniqueFd open_beneath(const RootDir& root, const std::string& path, int flags, mode_t mode) {
  reject_nul(path);
  const std::optional<std::string> relative = root.relative(path);
  if (!relative) throw_outside(root, path);
  const int fd = open_beneath_relative(root, *relative, flags, mode);
  if (fd == -EXDEV) throw_outside(root, path);
  if (fd < 0) throw AppError::from_errno(-fd);
  return UniqueFd(fd);
}

ParentAndName open_parent_beneath(const RootDir& root, const std::string& path, bool follow_last) {
  reject_nul(path);
  std::optional<std::string> relative = root.relative(path);
  if (!relative) throw_outside(root, path);
  ParentAndName out;
  out.trailing_slash = path.ends_with('/');
  for (int hops = 0;; ++hops) {
    std::vector<std::string> parts = split_components(*relative);
    if (parts.empty() || parts.back() == "..") throw AppError::from_errno(EINVAL);
    out.name = parts.back();
    parts.pop_back();
    const std::string parent = join_components(parts, 0);
    const int fd = open_beneath_relative(root, parent, O_PATH | O_DIRECTORY);
    if (fd == -EXDEV) throw_outside(root, path);
    if (fd < 0) throw AppError::from_errno(-fd);
    out.dir = UniqueFd(fd);
    if (!follow_last) return out;
    std::string target;
    if (read_link_at(out.dir.get(), out.name.c_str(), target) != 0) return out;  // not a link
    if (hops == kMaxLinks) throw AppError::from_errno(ELOOP);
    if (target.starts_with('/')) {
      const std::optional<std::string> inside =
          strip_prefix(split_components(canonical_of(root.fd(), root.path())), split_components(target));
      if (!inside) throw_outside(root, path);
      relative = *inside;
    } else {
      relative = parent == "." ? target : parent + "/" + target;
    }
  }
}

namespace {

// This process's /proc/self/fd, opened once: reopening a descriptor then looks up one name
// instead of walking four (a search reopens every file it reads). Kept with the process id it
// belongs to, so that a forked child never reads its parent's table.
struct ProcFdDir {
  pid_t pid = -1;
  int fd = -1;
};

int proc_fd_dir() {
  static std::atomic<ProcFdDir*> cached{nullptr};
  const pid_t pid = ::getpid();
  ProcFdDir* dir = cached.load(std::memory_order_acquire);
  if (dir != nullptr && dir->pid == pid) return dir->fd;
  const int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  auto* opened = new ProcFdDir{pid, fd};
  // The first one stored wins; a later loser (or the entry of a parent process) is never freed
  // nor closed, as another thread may be using it.
  if (cached.compare_exchange_strong(dir, opened, std::memory_order_acq_rel)) return fd;
  ::close(fd);
  delete opened;
  return dir != nullptr && dir->pid == pid ? dir->fd : -1;
}

}  // namespace

int reopen_for_reading(int path_fd, const struct stat& expected) {
  const std::string number = std::to_string(path_fd);
  const int dir = proc_fd_dir();
  const int fd = dir >= 0 ? ::openat(dir, number.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                          : ::open(("/proc/self/fd/" + number).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
    ::close(fd);
    return -ESTALE;
  }
  return fd;
}

std::optional<OpenedFile> open_regular_beneath(const RootDir& root, const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::optional<std::string> relative = root.relative(path);
  if (!relative) return std::nullopt;
  // O_PATH opens nothing: a named pipe or a device is only looked at, never opened.
  UniqueFd handle(open_beneath_relative(root, *relative, O_PATH));
  if (!handle) return std::nullopt;
  OpenedFile file;
  if (::fstat(handle.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode)) return std::nullopt;
  int fd = reopen_for_reading(handle.get(), file.st);
  if (fd == -ENOENT || fd == -EACCES) {
    // No /proc: open by name again; a file swapped meanwhile is told apart by its identity.
    fd = open_beneath_relative(root, *relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != file.st.st_dev || st.st_ino != file.st.st_ino)) {
      ::close(fd);
      fd = -ESTALE;
    }
  }
  if (fd < 0) return std::nullopt;
  file.fd = UniqueFd(fd);
  return file;
}

std::string read_regular_beneath(const RootDir& root, const std::string& path) {
  UniqueFd handle = open_beneath(root, path, O_PATH);
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) throw AppError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) throw AppError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw AppError(ErrorKind::IoError, path_display(path) + " is not a regular file");
  int fd = reopen_for_reading(handle.get(), st);
  if (fd == -ENOENT) {  // no /proc
    UniqueFd again = open_beneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat now {};
    if (::fstat(again.get(), &now) != 0) throw AppError::from_errno(errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) throw AppError::from_errno(ESTALE);
    fd = dup(again.get());
  }
  if (fd < 0) throw AppError::from_errno(-fd);
  UniqueFd file(fd);
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void create_dirs_beneath(const RootDir& root, const std::string& path) {
  reject_nul(path);
  const std::optional<std::string> relative = root.relative(path);
  if (!relative) throw_outside(root, path);
  const std::vector<std::string> parts = split_components(*relative);
  std::string prefix = ".";
  for (const std::string& part : parts) {
    const std::string parent = prefix;
    prefix = prefix == "." ? part : prefix + "/" + part;
    if (part == "..") continue;  // refused earlier by the creation guard; resolved beneath here
    for (int attempt = 0;; ++attempt) {
      const int fd = open_beneath_relative(root, prefix, O_PATH | O_DIRECTORY);
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (fd == -EXDEV) throw_outside(root, path);
      if (fd == -ENOTDIR) throw AppError::from_errno(EEXIST);
      if (fd != -ENOENT || attempt == 4) throw AppError::from_errno(-fd);
      const int dir = open_beneath_relative(root, parent, O_PATH | O_DIRECTORY);
      if (dir == -EXDEV) throw_outside(root, path);
      if (dir < 0) throw AppError::from_errno(dir == -ENOTDIR ? EEXIST : -dir);
      UniqueFd held(dir);
      if (::mkdirat(held.get(), part.c_str(), 0777) == 0) break;
      if (errno != EEXIST) throw AppError::from_errno(errno);
      // Something is there already: a directory (or a link to one) is fine, checked again above;
      // a dangling link or a file is not.
      struct stat st {};
      if (::fstatat(held.get(), part.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) throw AppError::from_errno(EEXIST);
    }
  }
}

void remove_tree_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw AppError::from_errno(errno);
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw AppError::from_errno(errno);
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      const int err = errno;
      ::close(fd);
      throw AppError::from_errno(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view child = entry->d_name;
      if (child != "." && child != "..") names.emplace_back(child);
    }
    try {
      for (const std::string& child : names) remove_tree_at(fd, child);
    } catch (...) {
      ::closedir(listing);
      throw;
    }
    ::closedir(listing);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) throw AppError::from_errno(errno);
    return;
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) throw AppError::from_errno(errno);
}

}  // namespace mivo
