/*
 * Checks that paths resolve inside a workspace root, moves files, classifies paths by extension
 * and formats Unix seconds as UTC timestamps. Containment checks canonicalize both the root and
 * the target with realpath, so symlinks and ".." are resolved before a component-wise prefix test.
 * A path that does not exist yet is judged by its nearest existing ancestor plus the missing tail.
 * The extension helpers share lower_extension, and the timestamp helpers share
 * civil_from_unix_seconds.
 */
#include "mivo/model/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/fsutil.hpp"

namespace mivo {

namespace {

// realpath(3): the canonical absolute form, or the errno of the failure.
bool canonical_path(const std::string& path, std::string& out, int& err) {
  // With a null buffer realpath allocates the result, which is copied into out and then freed;
  // errno is read at once so no later call can overwrite it.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    err = errno;
    return false;
  }
  out = resolved;
  std::free(resolved);
  return true;
}

std::string resolve_root(const std::string& root) {
  std::string resolved;
  int err = 0;
  if (!canonical_path(root, resolved, err)) throw AppError(ErrorKind::IoError, os_error_message(err));
  return resolved;
}

// Component-wise containment of canonical paths: /a/ws holds /a/ws/x but not /a/ws2.
bool is_within(const std::string& path, const std::string& root) {
  // The general test would reject "/a" under root "/" because path[1] is 'a', not '/', so a root
  // of "/" holds every absolute path.
  if (root == "/") return path.starts_with('/');
  // With root /a/ws, the path /a/ws/x passes because the character at index 5 is '/', while /a/ws2
  // fails because that character is '2'.
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

void require_within(const std::string& resolved, const std::string& resolved_root) {
  if (!is_within(resolved, resolved_root))
    throw AppError(ErrorKind::PermissionDenied,
                   "Path " + path_display(resolved) + " is outside workspace " + path_display(resolved_root));
}

// Empty pieces are dropped, so "/a//b/" yields {"a","b"}; "." pieces are kept, and the loop runs
// until start passes the end so a last piece with no trailing slash is still taken.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// stat follows symlinks, so a dangling link counts as missing.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string path_display(std::string_view path) { return utf8_lossy(path); }

void ensure_inside_workspace(const std::string& root, const std::string& path) {
  reject_nul(path);
  const std::string resolved_root = resolve_root(root);
  std::string resolved;
  int err = 0;
  // Any realpath failure on the target is reported as PathNotFound, not only a missing file.
  if (!canonical_path(path, resolved, err)) throw AppError(ErrorKind::PathNotFound, path_display(path));
  require_within(resolved, resolved_root);
}

void ensure_creatable_inside_workspace(const std::string& root, const std::string& path) {
  reject_nul(path);
  const std::string resolved_root = resolve_root(root);
  const std::vector<std::string> parts = components(path);
  // The missing tail is joined as text and never canonicalized, so ".." must be refused here or it
  // could climb out after the prefix test.
  for (const auto& part : parts)
    if (part == "..")
      throw AppError(ErrorKind::PermissionDenied, "Path traversal not allowed: " + path_display(path));

  // Walk up to the nearest ancestor that exists (links followed, so a dangling link is missing).
  const bool absolute = path.starts_with('/');
  std::size_t kept = parts.size();
  std::string ancestor;
  // For "ws/new/f.txt" where only "ws" exists, kept tries 3, then 2, then stops at 1, so "new" and
  // "f.txt" are appended to the canonical form of "ws".
  for (;; --kept) {
    if (kept == 0) {
      ancestor = absolute ? "/" : ".";  // a relative walk ends at the working directory
      break;
    }
    ancestor = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept; ++i) ancestor = join_path(ancestor, parts[i]);
    if (exists_following_links(ancestor)) break;
  }

  std::string candidate;
  int err = 0;
  if (!canonical_path(ancestor, candidate, err)) throw AppError(ErrorKind::IoError, os_error_message(err));
  for (std::size_t i = kept; i < parts.size(); ++i)
    if (parts[i] != ".") candidate = join_path(candidate, parts[i]);
  require_within(candidate, resolved_root);
}

void rename_path(const std::string& from, const std::string& to) {
  reject_nul(from);
  reject_nul(to);
  // The source must exist once links are followed; the missing parent directories of the
  // destination are created before the move.
  if (!exists_following_links(from)) throw AppError(ErrorKind::PathNotFound, path_display(from));
  const std::filesystem::path parent = std::filesystem::path(to).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw AppError::from_error_code(ec);
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) throw AppError::from_errno(errno);
}

std::string lower_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot at index 0 marks a dotfile such as ".bashrc", which has no extension. "archive.tar.gz"
  // gives "gz" and "README" gives "".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

bool is_binary_extension(std::string_view extension) {
  static constexpr std::string_view kBinary[] = {
      "o",   "a",   "gz",   "7z",   "so",   "db",   "png",   "jpg",    "gif",    "bmp",  "ico",
      "tif", "pdf", "mp4",  "mov",  "avi",  "mkv",  "mp3",   "ogg",    "wav",    "aac",  "zip",
      "tar", "tgz", "rar",  "exe",  "dll",  "lib",  "ttf",   "otf",    "jpeg",   "webp", "tiff",
      "webm", "flac", "wasm", "woff", "dylib", "woff2", "sqlite", "sqlite3"};
  // Every entry is lowercase and the match is exact, so callers pass an extension that
  // lower_extension has already lowercased.
  for (std::string_view known : kBinary)
    if (known == extension) return true;
  return false;
}

bool is_binary_path(std::string_view path) {
  const std::string ext = lower_extension(path);
  return !ext.empty() && is_binary_extension(ext);
}

std::optional<LspLanguage> lsp_language_for_path(std::string_view path) {
  const std::string ext = lower_extension(path);
  if (ext == "ts" || ext == "mts" || ext == "cts") return LspLanguage::TypeScript;
  if (ext == "tsx") return LspLanguage::TypeScriptReact;
  if (ext == "js" || ext == "mjs" || ext == "cjs") return LspLanguage::JavaScript;
  if (ext == "jsx") return LspLanguage::JavaScriptReact;
  return std::nullopt;
}

CivilTime civil_from_unix_seconds(std::uint64_t seconds) {
  auto is_leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  std::uint64_t days = seconds / 86400;
  // Whole 400-year cycles first (146097 days each), so far-off times do not loop for long.
  std::uint64_t year = 1970 + days / 146097 * 400;
  days %= 146097;
  for (;;) {
    const std::uint64_t length = is_leap(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  // Day 59 of 1970 leaves 28 days after January; February's 28 is not more than that, so the
  // result is month 3, day 1 (March 1).
  const std::uint64_t month_lengths[] = {31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::uint32_t month = 1;
  for (std::uint64_t length : month_lengths) {
    if (days < length) break;
    days -= length;
    ++month;
  }
  CivilTime t;
  t.year = static_cast<std::uint32_t>(year);
  t.month = month;
  t.day = static_cast<std::uint32_t>(days + 1);
  // The time of day comes straight from the seconds and does not depend on the date arithmetic
  // above.
  t.hour = static_cast<std::uint32_t>(seconds / 3600 % 24);
  t.minute = static_cast<std::uint32_t>(seconds / 60 % 60);
  t.second = static_cast<std::uint32_t>(seconds % 60);
  return t;
}

std::string utc_timestamp(std::uint64_t seconds) {
  const CivilTime t = civil_from_unix_seconds(seconds);
  char text[64];
  // Seconds 0 produce "1970-01-01T00:00:00Z".
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return text;
}

std::string utc_timestamp_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Clock readings before the epoch are clamped to 0.
  return utc_timestamp(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
}

}  // namespace mivo
