#pragma once
// File helpers shared by the store and the file commands. Failures are thrown as AppError
// through the operating-system mapping (ENOENT, EPERM/EACCES, anything else).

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

// Replaces the file's content in one step: the text goes into a temporary file in the target's
// directory, which is then renamed over the target, so a reader sees the old or the new content
// and never a part. An existing target keeps its permission bits; a new one gets 0666 less the
// umask. A symbolic link is written through to its final target and stays a link. No parent
// directory is created: a missing one fails with the system's not-found error. A directory in
// the target's place fails with EISDIR.
void write_file_atomic(const std::string& path, std::string_view text);

// Creates the directory with all missing parents (0777 less the umask); an existing directory
// is fine. Failures are mapped (an existing non-directory is IoError).
void create_dir_all(const std::string& path);

// `base` and `name` joined with exactly one "/" (just `name` when `base` is empty).
std::string join_path(std::string_view base, std::string_view name);

}  // namespace mivo
