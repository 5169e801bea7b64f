/*
 * String helpers split a path into its directory and last component, after trailing slashes and
 * "." components are trimmed. Thin wrappers raise the not-regular IoError and read a regular file
 * through the beneath guard.
 */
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
    // e.g. "a/b/./" loses its slash to "a/b/.", then "/." to "a/b". The size check keeps "/."
    // itself, whose parent then comes out as "/".
    if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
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
  // A trimmed path ending in "." or ".." names no component of its own, so the answer is empty.
  if (name == "." || name == "..") return {};
  return path_display(name);
}

void throw_not_regular(std::string_view path) {
  throw AppError(ErrorKind::IoError, path_display(path) + " is not a regular file");
}

std::string read_regular_file(const RootDir& root, const std::string& path) {
  return read_regular_beneath(root, path);
}

}  // namespace mivo::desktop::commands
