#pragma once
// Reaching paths beneath the workspace root without leaving it, even while other programs
// change the folder. The root is opened once as a directory descriptor; every path below it is
// resolved relative to that descriptor with openat2(RESOLVE_BENEATH), so the check and the use
// are one step: a folder or file swapped for a link to outside between a check and the use
// cannot redirect the use. Links that stay inside are followed; an absolute link is followed
// when it names a place below the root.
//
// Commands then act on the descriptor they got, or with the *at calls on the parent's
// descriptor and the final name.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mivo {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The workspace root, opened once. Safe to share between threads.
class RootDir {
 public:
  // Opens `root` as given (links in the root's own path are followed). A root that cannot be
  // opened is IoError with the system's text, as the path guards answer it.
  static RootDir open(const std::string& root);

  const std::string& path() const { return root_; }
  // The root as the system resolved it when it was opened (links in its path followed).
  const std::string& canonical() const { return canonical_; }
  int fd() const { return fd_.get(); }

  // `path` relative to the root ("." for the root itself): the root, as given or resolved,
  // removed as a leading run of whole components. A path that reaches the workspace another
  // way (through a link elsewhere) is mapped through its resolved form. Nothing when the path
  // does not lie below the root.
  std::optional<std::string> relative(const std::string& path) const;

 private:
  std::string root_;
  std::string canonical_;
  UniqueFd fd_;
};

// The error of a path that leaves the workspace: the guard's PermissionDenied "Path {} is
// outside workspace {}", with the resolved path when it can still be resolved.
[[noreturn]] void throw_outside(const RootDir& root, const std::string& path);

// AppError for a path holding a NUL byte, which the system would silently cut short there.
// Every path from the page goes through this before anything is touched.
void reject_nul(std::string_view path);

// Opens `path` beneath the root with open(2) `flags` (O_CLOEXEC is added) and `mode`. With
// O_NOFOLLOW a link in the last component is not followed (ELOOP). Errors are thrown as
// AppError: an escape as throw_outside, anything else through the errno mapping.
UniqueFd open_beneath(const RootDir& root, const std::string& path, int flags, mode_t mode = 0);

// Like open_beneath, but `relative` is already relative to the root. Returns -errno instead of
// throwing; -EXDEV is an escape.
int open_beneath_relative(const RootDir& root, const std::string& relative, int flags, mode_t mode = 0);

// The directory holding an entry, opened beneath the root (O_PATH), and the entry's name in
// it: what the *at calls take. With `follow_last`, a link in the last place is followed
// (links to links too) and the entry is the final target's, so the name is never a link at
// the time of the call. `trailing_slash` tells whether the path ended in "/". A last component
// of "." or ".." fails with EINVAL: such a path names no entry of its parent.
struct ParentAndName {
  UniqueFd dir;
  std::string name;
  bool trailing_slash = false;
};
ParentAndName open_parent_beneath(const RootDir& root, const std::string& path, bool follow_last);

// A regular file opened for reading beneath the root, with its metadata. The type is checked
// before the file is opened (through an O_PATH descriptor, which has no effect on a named pipe
// or a device), so a pipe's blocked writer is never released, and the file is then reopened
// from that very descriptor. Nothing for anything that is not a regular file (links followed),
// is missing, lies outside or cannot be opened. The index and search open files this way.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};
std::optional<OpenedFile> open_regular_beneath(const RootDir& root, const std::string& path);

// The whole content of a regular file beneath the root (links that stay inside followed),
// opened as open_regular_beneath does. A directory fails with the system's EISDIR error,
// anything else that is not a regular file with IoError "{path} is not a regular file"; other
// failures are mapped, an escape as throw_outside.
std::string read_regular_beneath(const RootDir& root, const std::string& path);

// Creates the directory `path` beneath the root with its missing parents (0777 less the
// umask). An existing directory is fine (links that stay inside followed); an existing entry
// that is not one, at the path or in the place of a parent, fails with the system's
// already-exists error.
void create_dirs_beneath(const RootDir& root, const std::string& path);

// Removes the entry `name` of `dir` and, for a directory, everything below it, never following
// a link: a link is removed itself. Stops at the first failure, which is mapped.
void remove_tree_at(int dir, const std::string& name);

// The same for a descriptor: reopens the object behind an O_PATH descriptor for reading.
// -errno on failure.
int reopen_for_reading(int path_fd, const struct stat& expected);

}  // namespace mivo
