#include "mivo/model/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <type_traits>
#include <vector>

#include "mivo/model/app_error.hpp"

namespace mivo {

std::string random_hex(int digits) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    std::uint64_t bits = random();
    for (int i = 0; i < 16 && static_cast<int>(out.size()) < digits; ++i, bits >>= 4) out.push_back(kDigits[bits & 0xF]);
  }
  return out;
}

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

std::string temp_suffix() { return random_hex(12); }


// Temporary-file writes under way, so that closing the application can let them finish.
struct PendingWrites {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
  bool closing = false;
};

PendingWrites& pending() {
  static auto* writes = new PendingWrites;  // never destroyed: detached threads may write late
  return *writes;
}

class PendingWrite {
 public:
  PendingWrite() {
    std::lock_guard lock(pending().mutex);
    if (pending().closing) throw AppError(ErrorKind::IoError, "the application is closing");
    ++pending().count;
  }
  ~PendingWrite() {
    std::lock_guard lock(pending().mutex);
    if (--pending().count == 0) pending().idle.notify_all();
  }
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
};

std::string temp_name_for(const std::string& name) {
  // Hidden, and short enough for NAME_MAX even for a long target name.
  return "." + name.substr(0, 200) + ".tmp-" + temp_suffix();
}

// Locks a temporary file just created for as long as it is open, so that the removal of
// leftovers (remove_own_temp_at) leaves it alone. False when a removal took it in the moment
// between its creation and the lock: the caller then starts over with a new one.
bool lock_new_temp(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) throw_errno();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno();
  return st.st_nlink > 0;
}

// Creates a temporary file beside `name` in `dir`: its descriptor, and its name in `temp`.
int create_temp_at(int dir, const std::string& name, std::string& temp) {
  for (int attempt = 0;; ++attempt) {
    temp = temp_name_for(name);
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      try {
        if (lock_new_temp(fd)) return fd;
      } catch (...) {
        ::close(fd);
        ::unlinkat(dir, temp.c_str(), 0);
        throw;
      }
      ::close(fd);
      continue;
    }
    if (errno != EEXIST || attempt == 100) throw_errno();
  }
}

[[noreturn]] void throw_changed(std::string_view display) {
  throw AppError(ErrorKind::IoError, utf8_lossy(display) + " changed on disk");
}

// Whether the open file is the version that was read: the same file, holding the same bytes.
bool is_read_version(int fd, const ReadVersion& read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != read.device || st.st_ino != read.inode || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != read.content.size())
    return false;
  char buffer[65536];
  std::size_t offset = 0;
  while (offset < read.content.size()) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || offset + static_cast<std::size_t>(n) > read.content.size()) return false;
    if (std::memcmp(buffer, read.content.data() + offset, static_cast<std::size_t>(n)) != 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  char extra = 0;
  return ::pread(fd, &extra, 1, static_cast<off_t>(offset)) == 0;
}

// The same for the entry `name` of `dir` (never through a link).
bool holds_read_version(int dir, const std::string& name, const ReadVersion& read) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool same = is_read_version(fd, read);
  ::close(fd);
  return same;
}

// Puts the temporary file in the place of `name`. With a read version, the file there must
// still be that version: the two are exchanged in one step and what came out is looked at;
// when it was another version, the exchange is undone, so an outside change made at any moment
// is never lost. Where the system cannot exchange, the file is looked at just before the rename.
void put_in_place(int dir, const std::string& temp, const std::string& name, const ReadVersion* read,
                  std::string_view display) {
  if (read == nullptr) {
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) throw_errno();
    return;
  }
  struct stat ours {};
  if (::fstatat(dir, temp.c_str(), &ours, AT_SYMLINK_NOFOLLOW) != 0) throw_errno();
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) == 0) {
    if (holds_read_version(dir, temp, *read)) {
      ::unlinkat(dir, temp.c_str(), 0);  // the old version
      return;
    }
    // Another version came out: it goes back with another exchange. Each exchange hands out
    // what stood at the name; when that is not what the previous one put there, a newer version
    // arrived in between, and it goes back in its turn (the one it followed is dropped). The
    // newest version always ends at the name; what is left at the temporary name is older.
    // Files are told apart by their inode numbers, so each one compared against is held open
    // (ours by the write itself): a file that was replaced and freed could otherwise hand its
    // number to the next version written from outside, and that would pass for ours.
    struct stat placed = ours;  // what the last exchange put at the name
    int placed_fd = -1;         // holds `placed` when it is not ours
    for (int round = 0; round < 64; ++round) {
      const int back_fd = ::openat(dir, temp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat back {};
      if (back_fd < 0) break;
      if (::fstat(back_fd, &back) != 0 || ::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
        ::close(back_fd);
        break;
      }
      struct stat out {};
      if (::fstatat(dir, temp.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 ||
          (out.st_dev == placed.st_dev && out.st_ino == placed.st_ino)) {
        ::close(back_fd);
        break;
      }
      if (placed_fd >= 0) ::close(placed_fd);
      placed_fd = back_fd;
      placed = back;
    }
    if (placed_fd >= 0) ::close(placed_fd);
    throw_changed(display);  // the caller removes what is left at the temporary name
  }
  if (errno == ENOENT) throw_changed(display);  // nothing at the name any more
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) throw_errno();
  if (!holds_read_version(dir, name, *read)) throw_changed(display);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) throw_errno();
}

// Writes the temporary file, lets `prepare` set it up, syncs it and puts it in the place of
// `name` (see put_in_place). The lock on the temporary file is held until it is in place. The
// journal, if any, is told of the temporary file for as long as it exists.
template <class F, class W = std::nullptr_t>
void write_and_rename_at(int dir, const std::string& name, std::string_view text, F prepare,
                         const ReadVersion* read = nullptr, std::string_view display = {},
                         InPlaceBackup* journal = nullptr, const W& write_content = {}) {
  PendingWrite write;
  std::string temp;
  int fd = create_temp_at(dir, name, temp);
  if (journal != nullptr) journal->temp_created(fd);
  try {
    prepare(fd);
    if constexpr (std::is_same_v<W, std::nullptr_t>) {
      write_all(fd, text);
    } else {
      write_content([fd](std::string_view piece) { write_all(fd, piece); });
    }
    if (::fsync(fd) != 0) throw_errno();
    put_in_place(dir, temp, name, read, display);
    const int closed = ::close(fd);
    fd = -1;
    if (journal != nullptr) journal->temp_gone();
    if (closed != 0) throw_errno();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    if (journal != nullptr) journal->temp_gone();
    throw;
  }
}

bool may_write(int dir, const char* name) { return ::faccessat(dir, name, W_OK, AT_EACCESS) == 0; }

// Whether the entry is the root of a mount of its own (a bind-mounted file, for one).
bool is_mount_point(int dir, const std::string& name, const struct stat& st) {
  struct statx sx {};
  if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat parent {};
  return ::fstat(dir, &parent) == 0 && parent.st_dev != st.st_dev;
}

// Truncates and writes the very file that `st` describes, keeping its inode and everything
// that belongs to it. The backup, if any, keeps the old content until the new one is synced.
void write_in_place_at(int dir, const std::string& name, std::string_view text, const struct stat& st,
                       const SaveChecks& checks, std::string_view display) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Opened for reading too, for the checks; a file this user may write but not read is written
  // as before, without them.
  int fd = ::openat(dir, name.c_str(), O_RDWR | kFlags);
  const bool readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name.c_str(), O_WRONLY | kFlags);
  if (fd < 0) throw_errno();
  InPlaceBackup* const backup = readable ? checks.backup : nullptr;
  bool kept = false;
  try {
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw_errno();
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
      if (checks.read != nullptr) throw_changed(display);  // replaced since it was read
      throw AppError::from_errno(ESTALE);                   // replaced since it was looked at
    }
    if (checks.read != nullptr && readable && !is_read_version(fd, *checks.read)) throw_changed(display);
    if (backup != nullptr) backup->keep(fd);
    kept = backup != nullptr;
    if (::ftruncate(fd, 0) != 0) throw_errno();
    write_all(fd, text);
    if (::fsync(fd) != 0) throw_errno();
  } catch (...) {
    if (kept) backup->failed(fd);  // the torn file gets its old content back at once
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno();
  if (backup != nullptr) backup->release();
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Runs of ASCII, the bulk of most text, are stepped over eight bytes at a time.
    if (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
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
  // Outermost first; each existing component must be a directory (links followed).
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (prefix.empty() || prefix.ends_with('/') || prefix.ends_with("/.") || prefix == ".") continue;
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      throw AppError::from_errno(EEXIST);
    }
    if (err == EEXIST) throw AppError::from_errno(EEXIST);  // a dangling link
    throw AppError::from_errno(err);
  }
}

std::string read_text_file(const std::string& path) {
  // Non-blocking so that a named pipe without a writer reads as empty instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno();
  return read_text_fd(fd);
}

std::string read_text_fd(int fd) {
  std::string text = read_bytes_fd(fd);
  if (!is_valid_utf8(text)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
  return text;
}

std::string read_bytes_fd(int fd) {
  // Read straight into one buffer of the file's size (a large stored file is not copied and
  // grown piece by piece); whatever the file holds beyond that is appended as it comes.
  struct stat st {};
  std::size_t hint = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  std::string text;
  text.resize(std::max<std::size_t>(hint + 1, 65536));
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw AppError::from_errno(err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(size);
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

  PendingWrite write;
  // Hidden, and short enough for NAME_MAX even for a long target name.
  const std::string stem = "." + name.substr(0, 200) + ".tmp-";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = join_path(dir, stem + temp_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);  // 0666 less umask
    if (fd < 0 && (errno != EEXIST || attempt == 100)) throw_errno();
    if (fd >= 0 && !lock_new_temp(fd)) {
      ::close(fd);
      fd = -1;
    }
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
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno();
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw_errno();
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

void replace_file_at(int dir, const std::string& name, std::string_view text) {
  write_and_rename_at(dir, name, text, [](int) {});
}

void replace_file_at(int dir, const std::string& name,
                     const std::function<void(const std::function<void(std::string_view)>& put)>& write) {
  write_and_rename_at(dir, name, {}, [](int) {}, nullptr, {}, nullptr, write);
}

void save_file_at(int dir, const std::string& name, std::string_view text, std::string_view display,
                  const SaveChecks& checks) {
  struct stat st {};
  // A file replaced from outside just as it is looked at can be seen with no link left; what
  // stands at the name then is another file, looked at again (or, for a save that must go over
  // the version it read, a change on disk).
  int looked = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  for (int again = 0; looked == 0 && st.st_nlink == 0 && again < 8; ++again) {
    if (checks.read != nullptr) throw_changed(display);
    looked = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  }
  if (looked != 0) {
    if (errno != ENOENT) throw_errno();
    if (checks.read != nullptr) throw_changed(display);  // removed since it was read
    return write_and_rename_at(dir, name, text, [](int) {}, nullptr, display, checks.backup);  // a new file
  }
  if (S_ISDIR(st.st_mode)) throw AppError::from_errno(EISDIR);
  if (S_ISLNK(st.st_mode)) throw AppError::from_errno(ELOOP);
  if (!S_ISREG(st.st_mode))
    throw AppError(ErrorKind::IoError, utf8_lossy(display) + " is not a regular file");
  // The file's own permission counts, also for a user whom the system would let write anyway.
  if ((st.st_mode & 0222) == 0) throw AppError::from_errno(EACCES);
  if (!may_write(dir, name.c_str())) throw_errno();

  const bool invisible = st.st_nlink == 1 && st.st_uid == ::geteuid() && may_write(dir, ".") &&
                         !is_mount_point(dir, name, st);
  if (invisible) {
    struct KeepInPlace {};
    try {
      write_and_rename_at(
          dir, name, text,
          [&](int fd) {
            if (::fchmod(fd, st.st_mode & 07777) != 0) throw_errno();
            // The group stays too, or the rename would show: a group this user cannot give the
            // new file means writing in place instead.
            if (st.st_gid != ::getegid() && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) throw KeepInPlace{};
          },
          checks.read, display, checks.backup);
      return;
    } catch (const KeepInPlace&) {
    }
  }
  PendingWrite write;
  write_in_place_at(dir, name, text, st, checks, display);
}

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

bool is_own_temp_name(std::string_view name) {
  const std::size_t marker = name.rfind(".tmp-");
  if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) return false;
  const std::string_view digits = name.substr(marker + 5);
  if (digits.size() != 12) return false;
  for (char c : digits)
    if (!is_hex_digit(c)) return false;
  return true;
}

void remove_own_temps_at(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name = entry->d_name;
    if (is_own_temp_name(entry_name)) stale.emplace_back(entry_name);
  }
  for (const std::string& temp : stale) remove_own_temp_at(fd, temp);
  ::closedir(listing);
}

bool remove_own_temp_at(int dir, const std::string& name) {
  return is_own_temp_name(name) && remove_unlocked_file_at(dir, name);
}

bool remove_unlocked_file_at(int dir, const std::string& name, const struct stat* identity) {
  // Opened without following a link and without waiting on a pipe; only a regular file that no
  // one holds locked is taken, and only while it still stands at the name.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  struct stat now {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (identity == nullptr || (st.st_dev == identity->st_dev && st.st_ino == identity->st_ino)) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Our flock keeps a write of ours from starting on it; a POSIX lock is looked for too.
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_UNLCK &&
        ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      removed = ::unlinkat(dir, name.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

void finish_pending_writes(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending().mutex);
  pending().closing = true;
  pending().idle.wait_for(lock, limit, [] { return pending().count == 0; });
}

}  // namespace mivo
