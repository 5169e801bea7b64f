#pragma once
// Path guards for everything the page sends, and small helpers shared by the subsystems:
// moving entries, binary and language detection by extension, and UTC timestamps.
//
// Paths are byte strings. The guards only check; callers go on with the path as sent.
// Every failure is thrown as an AppError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mivo/model/records.hpp"

namespace mivo {

// The path as text for messages: invalid UTF-8 sequences become U+FFFD.
std::string path_display(std::string_view path);

// `path` must exist and, with links resolved, be the resolved root or lie below it.
// Root unresolvable: IoError (system text). Path unresolvable: PathNotFound (path as sent).
// Outside: PermissionDenied "Path {} is outside workspace {}" (resolved path, resolved root).
void ensure_inside_workspace(const std::string& root, const std::string& path);

// `path` is about to be created: no ".." component ("Path traversal not allowed: {}"), and
// its nearest existing ancestor, resolved, with the missing components appended, must lie
// inside the resolved root.
void ensure_creatable_inside_workspace(const std::string& root, const std::string& path);

// Moves a file or directory with rename(2), creating the destination's parents first.
// A source whose metadata cannot be read fails with PathNotFound (the source as sent).
void rename_path(const std::string& from, const std::string& to);

// The lower-case extension of the last component ("" when there is none); a leading dot
// of the name does not start an extension.
std::string lower_extension(std::string_view path);

// Exact match against the known binary extensions; the caller lower-cases first.
bool is_binary_extension(std::string_view extension);
bool is_binary_path(std::string_view path);

std::optional<LspLanguage> lsp_language_for_path(std::string_view path);

struct CivilTime {
  std::uint32_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

CivilTime civil_from_unix_seconds(std::uint64_t seconds);

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since the Unix epoch.
std::string utc_timestamp(std::uint64_t seconds);
// The system clock in that form; a clock before 1970 counts as 0.
std::string utc_timestamp_now();

}  // namespace mivo
