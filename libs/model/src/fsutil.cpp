#include "mivo/model/fsutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <random>

#include "mivo/model/app_error.hpp"

namespace mivo {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when it is ill-formed;
// then `bad` is the length of its maximal ill-formed prefix (at least 1).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (i + k >= text.size() || byte(i + k) < lo || byte(i + k) > hi) {
      bad = k;
      return 0;
    }
  }
  return length;
}

std::string dir_name(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void throw_errno() { throw AppError::from_errno(errno); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Follows a chain of symbolic links to the first path that is not one (it may not exist).
std::string final_link_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops == 40) throw AppError::from_errno(ELOOP);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) throw_errno();
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    current = target.starts_with('/') ? target : join_path(dir_name(current), target);
  }
}

// Special files (pipes, devices) are written as they are, without waiting for a reader.
void write_in_place(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno();
  try {
    write_all(fd, text);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

std::string temp_suffix() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint64_t bits = random();
  std::string out;
  for (int i = 0; i < 12; ++i, bits >>= 4) out.push_back(kDigits[bits & 0xF]);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

void create_dir_all(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw AppError::from_error_code(ec);
}

std::string read_text_file(const std::string& path) {
  // Non-blocking so that a named pipe without a writer reads as empty instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno();
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw AppError::from_errno(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
  return text;
}

void write_file_atomic(const std::string& path, std::string_view text) {
  const std::string target = final_link_target(path);
  const std::string dir = dir_name(target);
  const std::string name = target.substr(dir.empty() ? 0 : target.rfind('/') + 1);
  if (name.empty()) throw AppError::from_errno(EISDIR);  // "dir/": no file name to write

  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) throw AppError::from_errno(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) return write_in_place(target, text);

  // Hidden, and short enough for NAME_MAX even for a long target name.
  const std::string stem = "." + name.substr(0, 200) + ".tmp-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = join_path(dir, stem + temp_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // 0666 less umask
    if (fd < 0 && (errno != EEXIST || attempt == 100)) throw_errno();
  }

  try {
    if (exists) {
      if (::fchmod(fd, existing.st_mode & 07777) != 0) throw_errno();
      if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
        // Best effort: only a privileged process may hand the file back to its owner.
        [[maybe_unused]] const int ignored = ::fchown(fd, existing.st_uid, existing.st_gid);
      }
    }
    write_all(fd, text);
    if (::fsync(fd) != 0) throw_errno();
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw_errno();
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace mivo
