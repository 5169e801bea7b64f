#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mivo/model/app_error.hpp"
#include "mivo/model/paths.hpp"

namespace mivo::desktop::commands {

namespace {

// `path` without trailing separators and trailing "." components; "/" stays "/".
std::string_view trimmed(std::string_view path) {
  for (;;) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void require_regular(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) throw AppError::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) throw_not_regular(path);
}

}  // namespace

std::optional<std::string> parent_dir(std::string_view path) {
  path = trimmed(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(".");
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

std::string last_component(std::string_view path) {
  path = trimmed(path);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return path_display(name);
}

void throw_not_regular(std::string_view path) {
  throw AppError(ErrorKind::IoError, path_display(path) + " is not a regular file");
}

std::string read_regular_file(const std::string& path) {
  // Checked before opening, so that opening a device node has no effect of its own, and again
  // on the open descriptor, in case the entry was replaced in between. O_NONBLOCK keeps a
  // pipe from holding the open.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw AppError::from_errno(errno);
  require_regular(st, path);
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) throw AppError::from_errno(errno);
  if (::fstat(file.fd, &st) != 0) throw AppError::from_errno(errno);
  require_regular(st, path);

  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace mivo::desktop::commands
