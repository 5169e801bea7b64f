#include "mivo/model/save_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/store.hpp"

// The journal of saves written in place, and of the temporary files beside workspace files.
//
// The journal of a workspace lives in the user's configuration directory, in recovery/<key>:
// the key is made from the root's resolved path and the root folder's device and inode, and
// every entry names the root again, so that two workspaces never mix. Nothing in the workspace
// folder is read for it: a folder cannot make Mivo write over its files or remove one.

namespace mivo {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr off_t kMaxEntrySize = 1 << 20;  // an entry is a few hundred bytes

std::uint64_t digest(std::string_view text) {  // FNV-1a, 64 bits
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A path as an entry holds it: as it is when it is UTF-8 without "%"; otherwise every "%" and
// every byte above 0x7F as "%" and two hexadecimal digits.
std::string path_text(std::string_view path) {
  if (is_valid_utf8(path) && path.find('%') == std::string_view::npos) return std::string(path);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '%' || byte >= 0x80) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> path_from_text(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The workspace as an entry names it.
struct RootIdentity {
  std::string text;  // the resolved root, as path_text writes it
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

RootIdentity root_identity(const RootDir& root) {
  struct stat st {};
  if (::fstat(root.fd(), &st) != 0) throw AppError::from_errno(errno);
  return {path_text(root.canonical()), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct Journal {
  UniqueFd fd;
  std::string path;
};

// The journal folder of the workspace, opened; created (0700) when `create` is set. Without
// `create`, a missing folder gives an empty descriptor.
Journal open_journal(const RootDir& root, const RootIdentity& id, bool create) {
  const std::string config = app_config_dir();
  const std::string base = join_path(config, kSaveJournalDir);
  char key[17];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(digest(root.canonical() + '\0' + std::to_string(id.device) + ':' +
                                                       std::to_string(id.inode))));
  Journal journal;
  journal.path = join_path(base, key);
  if (create) {
    create_dir_all(config);
    for (const std::string& dir : {base, journal.path})
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw AppError::from_errno(errno);
  }
  journal.fd = UniqueFd(::open(journal.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!journal.fd && (create || errno != ENOENT)) throw AppError::from_errno(errno);
  return journal;
}

// The path of an open file relative to the root, as the system resolved it; nothing when it
// does not lie below the root.
std::optional<std::string> path_below_root(const RootDir& root, int fd) {
  std::string target(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  const std::string prefix = root.canonical().ends_with('/') ? root.canonical() : root.canonical() + '/';
  if (!target.starts_with(prefix) || target.size() == prefix.size()) return std::nullopt;
  return target.substr(prefix.size());
}

// A regular file of the journal, opened without following a link; empty otherwise.
UniqueFd open_entry(int dir, const std::string& name, int flags) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

void lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) throw AppError::from_errno(errno);
}

// Creates "<id><suffix>" in the journal, 0600, with a new random id, and locks it for as long
// as it stays open: the lock tells a file of a save under way from a leftover.
UniqueFd create_locked(int dir, const std::string& suffix, std::string& id) {
  for (int attempt = 0;; ++attempt) {
    id = random_hex(16);
    const std::string name = id + suffix;
    UniqueFd fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno != EEXIST || attempt == 100) throw AppError::from_errno(errno);
      continue;
    }
    lock_exclusive(fd.get());
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
    // Taken for a leftover in the moment before the lock: another name.
    if (attempt == 100) throw AppError::from_errno(EAGAIN);
  }
}

// How many bytes from `from` on the two files have in common, up to `to` (read in bounded
// pieces); short of `to` also where either ends.
std::uint64_t common_bytes(int a, int b, std::uint64_t from, std::uint64_t to) {
  std::unique_ptr<char[]> left(new char[kChunk]);
  std::unique_ptr<char[]> right(new char[kChunk]);
  for (std::uint64_t offset = from; offset < to;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - offset));
    const ssize_t n = ::pread(a, left.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return offset;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::pread(b, right.get() + got, static_cast<std::size_t>(n) - got, static_cast<off_t>(offset + got));
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) break;
      got += static_cast<std::size_t>(m);
    }
    const auto end = std::mismatch(left.get(), left.get() + got, right.get()).first;
    offset += static_cast<std::uint64_t>(end - left.get());
    if (end != left.get() + static_cast<std::ptrdiff_t>(n)) return offset;
  }
  return to;
}

// Whether bytes `from` to `to` of the two files are the same.
bool same_bytes(int a, int b, std::uint64_t from, std::uint64_t to) { return common_bytes(a, b, from, to) == to; }

// Writes the first `length` bytes of `from` over `to` from its start (in bounded pieces).
void copy_bytes(int from, int to, std::uint64_t length) {
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (std::uint64_t offset = 0; offset < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - offset));
    const ssize_t n = ::pread(from, buffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw AppError::from_errno(errno);
    if (n == 0) throw AppError::from_errno(EIO);  // shorter than it was
    for (ssize_t put = 0; put < n;) {
      const ssize_t m = ::pwrite(to, buffer.get() + put, static_cast<std::size_t>(n - put), static_cast<off_t>(offset) + put);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) throw AppError::from_errno(errno);
      put += m;
    }
    offset += static_cast<std::uint64_t>(n);
  }
}

// The folder holding `relative` below the root, reached one folder at a time without
// following a link, and the last name; -errno in `error` otherwise.
struct ParentFolder {
  UniqueFd dir;
  std::string name;
  int error = 0;
};

ParentFolder open_parent_no_follow(const RootDir& root, const std::string& relative) {
  ParentFolder out;
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") {
      out.error = -EINVAL;
      return out;
    }
  out.name = parts.back();
  parts.pop_back();
  out.dir = UniqueFd(::openat(root.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& part : parts) {
    if (!out.dir) break;
    out.dir = UniqueFd(::openat(out.dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!out.dir) out.error = -errno;
  return out;
}

bool same_file(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

// The birth of an open file (any descriptor, O_PATH too; the generation needs a real one).
FileBirth birth_of(int fd) {
  FileBirth birth;
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    birth.birth_sec = sx.stx_btime.tv_sec;
    birth.birth_nsec = sx.stx_btime.tv_nsec;
  }
  long generation = 0;  // the file systems that keep one write it as an int
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) birth.generation = static_cast<std::uint32_t>(generation);
  return birth;
}

// Whether the file born `now` is provably the one recorded: the same birth time, and the same
// generation where one was recorded. A record without a birth time proves nothing, as a file
// made later may have been given the same device and inode numbers.
bool same_birth(const FileBirth& recorded, const FileBirth& now) {
  return recorded.birth_sec && recorded.birth_nsec && recorded.birth_sec == now.birth_sec &&
         recorded.birth_nsec == now.birth_nsec && (!recorded.generation || recorded.generation == now.generation);
}

// The file an entry names, opened for reading and writing: reached beneath the root without
// following a link, and only when it is that very regular file. -errno otherwise (-ESTALE for
// another file at the path).
int open_saved_file(const RootDir& root, const std::string& relative, std::uint64_t device, std::uint64_t inode) {
  const ParentFolder parent = open_parent_no_follow(root, relative);
  if (parent.error != 0) return parent.error;
  // Looked at through a descriptor that opens nothing (a device or a pipe in its place is
  // never opened), then reopened from that descriptor.
  const UniqueFd place(::openat(parent.dir.get(), parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!place) return -errno;
  struct stat st {};
  if (::fstat(place.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode) || !same_file(st, device, inode)) return -ESTALE;
  const std::string again = "/proc/self/fd/" + std::to_string(place.get());
  UniqueFd file(::open(again.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!file) return -errno;
  struct stat now {};
  if (::fstat(file.get(), &now) != 0 || !S_ISREG(now.st_mode) || !same_file(now, device, inode)) return -ESTALE;
  return file.release();
}

template <class T>
std::optional<T> read_entry(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size > kMaxEntrySize) return std::nullopt;
  try {
    return read_record_text<T>(read_text_fd(::dup(fd)));
  } catch (const CodecError&) {
  } catch (const AppError&) {
  }
  return std::nullopt;
}

template <class T>
bool names_root(const T& entry, const RootIdentity& id) {
  return entry.root == id.text && entry.root_device == id.device && entry.root_inode == id.inode;
}

void report(const std::string& text) { std::fprintf(stderr, "mivo: %s\n", utf8_lossy(text).c_str()); }

// A write cut short stops at a page boundary: the kernel copies a write into the file page by
// page and gives up between two pages when the process is killed. A file that holds the start
// of the new content up to any other length was cut there by someone else (a repair).
constexpr std::uint64_t kPage = 4096;

// Puts the old content back over the file, in place, and syncs it.
void put_back(int file, int copy, std::uint64_t old_size) {
  copy_bytes(copy, file, old_size);
  if (::ftruncate(file, static_cast<off_t>(old_size)) != 0) throw AppError::from_errno(errno);
  if (::fsync(file) != 0) throw AppError::from_errno(errno);
}

// Whether the file (of `size` bytes) is what putting the old content back over the first `over`
// bytes of the new one leaves at some instant: the old content up to some point, then the rest
// of those bytes as they were; or the old content whole, once it was cut to its size.
bool left_by_put_back(int file, std::uint64_t size, int copy, std::uint64_t old_size, int written,
                      std::uint64_t over) {
  if (size > std::max(old_size, over)) return false;
  const std::uint64_t old_part = common_bytes(file, copy, 0, std::min(size, old_size));
  if (old_part == size) return size >= over || size == old_size;
  return size == over && same_bytes(file, written, old_part, size);
}

// Settles one entry of an in-place save that is not under way. The copy of the old content is
// put back only onto the very file that was being written (same device, inode and birth), and
// only while that file still holds the write that was cut short (the start of the new content,
// up to a page boundary), or what an earlier put-back cut short left of it: that put-back is
// run again. What a put-back writes over stays in the journal with the copy of the new content.
// A file changed since (repaired by another program, or replaced), or one that cannot be told
// from a file made later, is left as it is, and both copies kept.
void settle_save(const RootDir& root, const RootIdentity& id, const Journal& journal, const std::string& entry_name) {
  const int dir = journal.fd.get();
  const std::string save_id = entry_name.substr(0, entry_name.size() - 5);
  const UniqueFd entry_fd = open_entry(dir, entry_name, O_RDONLY);
  if (!entry_fd) return;
  const std::optional<InPlaceSave> save = read_entry<InPlaceSave>(entry_fd.get());
  if (!save) {
    report("the recovery entry " + join_path(journal.path, entry_name) + " could not be read; it was left as it is");
    return;
  }
  if (!names_root(*save, id)) return;  // another workspace's
  if (save->backup != save_id + ".old" || save->written != save_id + ".new") return;
  const UniqueFd copy = open_entry(dir, save->backup, O_RDONLY);
  if (!copy) return;
  if (::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) return;  // a save under way holds its copy locked
  const UniqueFd written = open_entry(dir, save->written, O_RDONLY);
  const std::optional<std::string> relative = path_from_text(save->path);
  const std::string shown = join_path(root.path(), save->path);
  const std::string kept_in = " What it held before that save is kept in " + join_path(journal.path, save->backup) +
                              ", and the text being saved in " + join_path(journal.path, save->written) + ".";

  auto drop = [&] {
    ::unlinkat(dir, entry_name.c_str(), 0);
    ::unlinkat(dir, save->written.c_str(), 0);
    ::unlinkat(dir, save->backup.c_str(), 0);
  };
  // Left for the user: the entry is renamed, both copies stay.
  auto keep_for_user = [&](const std::string& why) {
    if (::renameat(dir, entry_name.c_str(), dir, (save_id + ".kept").c_str()) != 0) return;
    report("a save to " + shown + " was cut short, and " + why + "; it was left as it is." + kept_in);
  };
  const int opened = relative ? open_saved_file(root, *relative, save->device, save->inode) : -EINVAL;
  if (opened == -EACCES || opened == -EPERM || opened == -EIO || opened == -ENOMEM || opened == -EMFILE ||
      opened == -ENFILE) {
    report("a save to " + shown + " was cut short, and the file cannot be opened now; it is looked at again next time");
    return;
  }
  if (opened < 0) return keep_for_user("the file has changed since");
  const UniqueFd file(opened);
  if (!same_birth(save->birth, birth_of(file.get())))
    return keep_for_user("the file there now cannot be told from one made since");
  struct stat st {};
  struct stat copy_st {};
  struct stat written_st {};
  if (::fstat(file.get(), &st) != 0 || ::fstat(copy.get(), &copy_st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool copy_whole = static_cast<std::uint64_t>(copy_st.st_size) == save->old_size;
  const bool written_whole = written && ::fstat(written.get(), &written_st) == 0 &&
                             static_cast<std::uint64_t>(written_st.st_size) == save->new_size;

  // After the put-back: what it wrote over (the start of the new content) is kept beside the
  // copy of the new content, and the entry stays as the note of where they are.
  auto put_back_over = [&](std::uint64_t over) {
    put_back(file.get(), copy.get(), save->old_size);
    const std::string overwritten = save_id + ".overwritten";
    replace_file_at(dir, overwritten, [&](const std::function<void(std::string_view)>& put) {
      std::unique_ptr<char[]> buffer(new char[kChunk]);
      for (std::uint64_t offset = 0; offset < over;) {
        const ssize_t n = ::pread(written.get(), buffer.get(), std::min<std::uint64_t>(kChunk, over - offset),
                                  static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw AppError::from_errno(n < 0 ? errno : EIO);
        put(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
      }
    });
    if (::renameat(dir, entry_name.c_str(), dir, (save_id + ".kept").c_str()) != 0) throw AppError::from_errno(errno);
    ::unlinkat(dir, save->backup.c_str(), 0);
    report("a save to " + shown + " was cut short; what the file held before it was put back. What it held then (" +
           std::to_string(over) + " bytes of the text being saved) is kept in " + join_path(journal.path, overwritten) +
           ", and the text being saved in " + join_path(journal.path, save->written) + ".");
  };

  if (!written_whole || !copy_whole) return keep_for_user("its copies in the journal are not whole");
  if (save->put_back_over) {
    if (left_by_put_back(file.get(), size, copy.get(), save->old_size, written.get(), *save->put_back_over))
      return put_back_over(*save->put_back_over);  // a put-back cut short: run again
  } else if (size <= save->new_size && same_bytes(file.get(), written.get(), 0, size)) {
    if (size == save->new_size) return drop();  // it finished
    if (size % kPage == 0) {
      // Noted first, so that a put-back cut short in its turn is known for ours and run again.
      InPlaceSave marked = *save;
      marked.put_back_over = size;
      replace_file_at(dir, entry_name, write_pretty_record(marked));
      return put_back_over(size);
    }
  } else if (size == save->old_size && same_bytes(file.get(), copy.get(), 0, size)) {
    return drop();  // never written
  }
  keep_for_user("the file has changed since");
}

// Removes a temporary file that a save by rename left beside a workspace file, when the record
// names it and it is still that very file, and no one holds it locked.
void settle_temp(const RootDir& root, const RootIdentity& id, int dir, const std::string& record_name) {
  const UniqueFd record_fd = open_entry(dir, record_name, O_RDONLY);
  if (!record_fd || ::flock(record_fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a save under way
  struct stat st {};
  if (::fstat(record_fd.get(), &st) != 0 || st.st_nlink == 0) return;
  const std::optional<SaveTemp> temp = read_entry<SaveTemp>(record_fd.get());
  if (temp && !names_root(*temp, id)) return;  // another workspace's
  const std::optional<std::string> relative = temp ? path_from_text(temp->path) : std::nullopt;
  if (relative) {
    const ParentFolder parent = open_parent_no_follow(root, *relative);
    const UniqueFd place(parent.error == 0 && is_own_temp_name(parent.name)
                             ? ::openat(parent.dir.get(), parent.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                             : -1);
    struct stat now {};
    if (place && ::fstat(place.get(), &now) == 0 && S_ISREG(now.st_mode) && same_file(now, temp->device, temp->inode)) {
      // The same numbers may have been given to a file made since: only the very file we made
      // (the same birth) is ours to remove.
      const UniqueFd file(::open(("/proc/self/fd/" + std::to_string(place.get())).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (file && same_birth(temp->birth, birth_of(file.get())) &&
          !remove_unlocked_file_at(parent.dir.get(), parent.name, &now))
        return;  // held by someone: looked at again next time
    }
  }
  ::unlinkat(dir, record_name.c_str(), 0);
}

std::vector<std::string> names_in(DIR* listing) {
  std::vector<std::string> names;
  ::rewinddir(listing);
  while (const dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    if (!name.starts_with('.')) names.emplace_back(name);
  }
  return names;
}

}  // namespace

SaveRecovery::SaveRecovery(std::string root, std::string relative_path, std::string_view new_content)
    : root_(std::move(root)), relative_path_(std::move(relative_path)), new_content_(new_content) {}

SaveRecovery::~SaveRecovery() {
  // A save that failed before its content was synced keeps its entry: the file may be torn.
}

void SaveRecovery::open_journal_once() {
  if (dir_) return;
  if (!root_dir_) root_dir_.emplace(RootDir::open(root_));
  const RootIdentity id = root_identity(*root_dir_);
  Journal journal = open_journal(*root_dir_, id, true);
  dir_ = std::move(journal.fd);
  root_text_ = id.text;
  root_device_ = id.device;
  root_inode_ = id.inode;
}

void SaveRecovery::keep(int fd) {
  open_journal_once();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw AppError::from_errno(errno);
  InPlaceSave entry;
  entry.root = root_text_;
  entry.root_device = root_device_;
  entry.root_inode = root_inode_;
  entry.path = path_text(path_below_root(*root_dir_, fd).value_or(relative_path_));
  entry.device = static_cast<std::uint64_t>(st.st_dev);
  entry.inode = static_cast<std::uint64_t>(st.st_ino);
  entry.birth = birth_of(fd);
  backup_ = create_locked(dir_.get(), ".old", id_);
  entry.backup = id_ + ".old";
  entry.written = id_ + ".new";
  try {
    // The old content, copied in bounded pieces; the new content beside it, so that the next
    // open can tell the write that was cut short from a file changed since.
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
      const ssize_t n = ::pread(fd, buffer.get(), kChunk, static_cast<off_t>(entry.old_size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::from_errno(errno);
      if (n == 0) break;
      write_all(backup_.get(), std::string_view(buffer.get(), static_cast<std::size_t>(n)));
      entry.old_size += static_cast<std::uint64_t>(n);
    }
    if (::fsync(backup_.get()) != 0) throw AppError::from_errno(errno);
    const UniqueFd written(::openat(dir_.get(), entry.written.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!written) throw AppError::from_errno(errno);
    write_all(written.get(), new_content_);
    if (::fsync(written.get()) != 0) throw AppError::from_errno(errno);
    entry.new_size = new_content_.size();
    replace_file_at(dir_.get(), id_ + ".json", write_pretty_record(entry));
    entry_ = std::move(entry);
  } catch (...) {
    ::unlinkat(dir_.get(), entry.written.c_str(), 0);
    ::unlinkat(dir_.get(), entry.backup.c_str(), 0);
    backup_.reset();
    throw;
  }
}

void SaveRecovery::release() {
  if (!backup_) return;
  ::unlinkat(dir_.get(), (id_ + ".json").c_str(), 0);
  ::unlinkat(dir_.get(), (id_ + ".new").c_str(), 0);
  ::unlinkat(dir_.get(), (id_ + ".old").c_str(), 0);
  backup_.reset();
  retire_earlier_saves();
}

// Entries that earlier saves of this very file left (a save that failed and whose content could
// not be put back at once): the file now holds a content saved whole, which theirs must never
// be put back over. Those of saves under way, and those a put-back was begun for, stay.
void SaveRecovery::retire_earlier_saves() {
  try {
    const int fd = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      ::close(fd);
      return;
    }
    for (const std::string& name : names_in(listing.get())) {
      if (!name.ends_with(".json")) continue;
      const UniqueFd entry_fd = open_entry(dir_.get(), name, O_RDONLY);
      const std::optional<InPlaceSave> earlier = entry_fd ? read_entry<InPlaceSave>(entry_fd.get()) : std::nullopt;
      if (!earlier || earlier->put_back_over || earlier->root != entry_.root || earlier->device != entry_.device ||
          earlier->inode != entry_.inode || !same_birth(earlier->birth, entry_.birth))
        continue;
      const UniqueFd copy = open_entry(dir_.get(), earlier->backup, O_RDONLY);
      if (copy && ::flock(copy.get(), LOCK_EX | LOCK_NB) != 0) continue;  // under way
      ::unlinkat(dir_.get(), name.c_str(), 0);
      ::unlinkat(dir_.get(), earlier->written.c_str(), 0);
      ::unlinkat(dir_.get(), earlier->backup.c_str(), 0);
    }
  } catch (const std::exception&) {
  }
}

void SaveRecovery::failed(int fd) {
  if (!backup_) return;
  try {
    // The file holds the start of the new content, or is still untouched. The entry notes the
    // put-back first, so that one cut short is known for ours at the next open.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    InPlaceSave marked = entry_;
    marked.put_back_over = static_cast<std::uint64_t>(st.st_size);
    try {
      replace_file_at(dir_.get(), id_ + ".json", write_pretty_record(marked));
    } catch (const AppError&) {
      // No room even for the note (a full disk): the put-back is tried all the same.
    }
    put_back(fd, backup_.get(), entry_.old_size);
    // Only this process's own torn write was written over: nothing to keep.
    ::unlinkat(dir_.get(), (id_ + ".json").c_str(), 0);
    ::unlinkat(dir_.get(), (id_ + ".new").c_str(), 0);
    ::unlinkat(dir_.get(), (id_ + ".old").c_str(), 0);
    backup_.reset();
  } catch (const std::exception&) {
    // The entry stays: the next open settles it, unless a later save of the file retires it.
  }
}

void SaveRecovery::temp_created(int fd) {
  try {
    open_journal_once();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const std::optional<std::string> relative = path_below_root(*root_dir_, fd);
    if (!relative) return;
    SaveTemp record;
    record.root = root_text_;
    record.root_device = root_device_;
    record.root_inode = root_inode_;
    record.path = path_text(*relative);
    record.device = static_cast<std::uint64_t>(st.st_dev);
    record.inode = static_cast<std::uint64_t>(st.st_ino);
    record.birth = birth_of(fd);
    std::string id;
    UniqueFd record_fd = create_locked(dir_.get(), ".temp", id);
    try {
      write_all(record_fd.get(), write_pretty_record(record));
    } catch (...) {
      ::unlinkat(dir_.get(), (id + ".temp").c_str(), 0);
      throw;
    }
    temp_record_ = std::move(record_fd);
    temp_id_ = std::move(id);
  } catch (const std::exception&) {
    // Not recorded: the temporary file is then only never taken for a leftover of ours.
  }
}

void SaveRecovery::temp_gone() {
  if (!temp_record_) return;
  ::unlinkat(dir_.get(), (temp_id_ + ".temp").c_str(), 0);
  temp_record_.reset();
}

void recover_interrupted_saves(const std::string& root) {
  try {
    const RootDir root_dir = RootDir::open(root);
    const RootIdentity id = root_identity(root_dir);
    const Journal journal = open_journal(root_dir, id, false);
    if (!journal.fd) return;
    const int dir = journal.fd.get();
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      ::close(fd);
      return;
    }
    // The newest save first: each one put back gives the file the content the save before it
    // found, down to the oldest.
    std::vector<std::pair<struct timespec, std::string>> entries;
    for (const std::string& name : names_in(listing.get())) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) entries.emplace_back(st.st_mtim, name);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return std::tie(b.first.tv_sec, b.first.tv_nsec, b.second) < std::tie(a.first.tv_sec, a.first.tv_nsec, a.second);
    });
    for (const auto& [time, name] : entries) {
      try {
        if (name.ends_with(".json")) settle_save(root_dir, id, journal, name);
        if (name.ends_with(".temp")) settle_temp(root_dir, id, dir, name);
      } catch (const std::exception&) {
      }
    }
    // Copies whose entry was never written (their file was not touched yet), unless a save
    // under way holds them. Those of an entry kept for the user stay.
    const std::vector<std::string> left = names_in(listing.get());
    auto present = [&](const std::string& name) { return std::find(left.begin(), left.end(), name) != left.end(); };
    for (const std::string& name : left) {
      if (!name.ends_with(".old") && !name.ends_with(".new")) continue;
      const std::string save_id = name.substr(0, name.size() - 4);
      if (present(save_id + ".json") || present(save_id + ".kept")) continue;
      if (name.ends_with(".old")) {
        if (remove_unlocked_file_at(dir, name)) ::unlinkat(dir, (save_id + ".new").c_str(), 0);
      } else if (!present(save_id + ".old")) {
        ::unlinkat(dir, name.c_str(), 0);  // a save holds its copy of the old content first
      }
    }
    remove_own_temps_at(dir);
  } catch (const std::exception&) {
  }
}

}  // namespace mivo
