#pragma once
// File helpers shared by the store and the file commands. Failures are thrown as AppError
// through the operating-system mapping (ENOENT, EPERM/EACCES, anything else).

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace mivo {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal invalid part).
std::string utf8_lossy(std::string_view text);

// The whole file as UTF-8 text. A directory gives the system's EISDIR error; bytes that are
// not UTF-8 give IoError "stream did not contain valid UTF-8".
std::string read_text_file(const std::string& path);
// The same for an open descriptor, which is closed afterwards.
std::string read_text_fd(int fd);
// The same bytes without the UTF-8 check, for a reader that checks them itself.
std::string read_bytes_fd(int fd);

// Replaces the file's content in one step: the text goes into a temporary file in the target's
// directory, which is then renamed over the target, so a reader sees the old or the new content
// and never a part. An existing target keeps its permission bits; a new one gets 0666 less the
// umask. A symbolic link is written through to its final target and stays a link. No parent
// directory is created: a missing one fails with the system's not-found error. A directory in
// the target's place fails with EISDIR.
void write_file_atomic(const std::string& path, std::string_view text);

// Creates the directory with all missing parents (0777 less the umask); an existing directory
// (links followed) is fine. An existing entry that is not a directory, at the path or in the
// place of a parent, fails with the system's already-exists error, as create_directory
// answers it. Other failures are mapped.
void create_dir_all(const std::string& path);

// ---- writing through a directory descriptor -----------------------------------------------
// `dir` may be an O_PATH descriptor. Names are single components.

// Replaces `name` in `dir` by a new file holding `text`: written to a temporary file beside
// it, synced, then renamed over the name. A link at `name` is replaced, never followed. The
// new file gets 0666 less the umask. For files of our own (the workspace store).
void replace_file_at(int dir, const std::string& name, std::string_view text);
// The same, with the content written by `write` piece by piece through the `put` it is given,
// so that it need not be held whole. A failure thrown by `write` leaves `name` as it was.
void replace_file_at(int dir, const std::string& name,
                     const std::function<void(const std::function<void(std::string_view)>& put)>& write);

// The file a save replaces, as it was read before the new content was made from it: the save
// fails with IoError "{display} changed on disk", and leaves the file alone, when what stands at
// the name is no longer that file with that content (replaced or written over meanwhile).
struct ReadVersion {
  dev_t device = 0;
  ino_t inode = 0;
  std::string_view content;
};

// Keeps what an in-place write is about to overwrite, so that a write cut short (the process
// killed) can be undone later, and a record of the temporary files a save by rename creates,
// so that one a process killed mid-save left behind can be told from a file that is not ours.
class InPlaceBackup {
 public:
  virtual ~InPlaceBackup() = default;
  // Called before the file is truncated, with the open file: its old content is still there
  // to read (with pread). A failure (thrown) stops the save before anything is written.
  virtual void keep(int fd) = 0;
  // Called once the new content is synced to disk.
  virtual void release() = 0;
  // Called when the write fails after keep(), with the file still open: the old content is to
  // be put back now, while the process lives. Nothing is thrown.
  virtual void failed(int /*fd*/) {}
  // Called with the temporary file just created beside the file (open and locked), and once
  // it is gone again (in the file's place, or removed). Nothing is thrown: a temporary file
  // that could not be recorded is only never removed as a leftover.
  virtual void temp_created(int /*fd*/) {}
  virtual void temp_gone() {}
};

struct SaveChecks {
  const ReadVersion* read = nullptr;  // the version the new content was made from, if any
  InPlaceBackup* backup = nullptr;    // kept around an in-place write, if any
};

// Saves `text` as the whole content of the file `name` in `dir`, keeping the file what it is:
// - a file without any write permission in its mode, or one this user may not write, is
//   refused with PermissionDenied;
// - a regular file with one link, owned by this user, in a folder this user may write and
//   not mounted on its own, is replaced by rename (a reader sees the old or the new content);
// - any other regular file (hard links, another owner, an unwritable folder, a bind mount) is
//   written in place: truncated, written and synced, so its inode, owner, mode and links stay;
// - a missing file is created (0666 less the umask).
// A directory fails with EISDIR, a link (the caller resolves links first) with ELOOP, any other
// kind with IoError "{display} is not a regular file". The backup in `checks` is also told of
// the temporary file of a save by rename.
void save_file_at(int dir, const std::string& name, std::string_view text, std::string_view display,
                  const SaveChecks& checks = {});

// Whether `name` is one of our temporary files (".<name>.tmp-" and 12 hexadecimal digits).
bool is_own_temp_name(std::string_view name);

// `digits` random lower-case hexadecimal digits, for names that must not collide.
std::string random_hex(int digits);

// Removes our temporary files from the directory (regular files only, links not followed):
// what a process that ended mid-write left behind. Only for folders of our own (the workspace
// store): the name alone tells that a file there is ours. A temporary file that a write under
// way still holds (locked, in this process or another) is left alone. Errors are ignored.
void remove_own_temps_at(int dir);
// The same for the one entry `name` of `dir`, when it is one of our temporary files; true when
// it was removed.
bool remove_own_temp_at(int dir, const std::string& name);
// Removes the regular file `name` of `dir` (never through a link) unless someone holds a lock
// on it (an flock, a POSIX or an open-file-description lock) and, with `identity`, only when it
// is that very file (device and inode). True when it was removed.
bool remove_unlocked_file_at(int dir, const std::string& name, const struct stat* identity = nullptr);

// Lets the temporary-file writes that are under way finish, waiting at most `limit`, and
// refuses later ones (IoError), so that ending the process leaves no temporary file behind.
// Called when the application closes.
void finish_pending_writes(std::chrono::milliseconds limit);

// Writes all of `text` to the descriptor (retrying short writes and interruptions).
void write_all(int fd, std::string_view text);

// `base` and `name` joined with exactly one "/" (just `name` when `base` is empty).
std::string join_path(std::string_view base, std::string_view name);

}  // namespace mivo
