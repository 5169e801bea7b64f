/*
 * Backs the workspace search, file metadata, external opening and base64 read commands. The
 * metadata and base64 commands check that the path lies inside the open workspace and read the
 * file through the root's directory handle. open_externally trims the target with the UTF-8
 * white-space helpers and checks it against the workspace unless it is a web or mail link. It then
 * hands the target to xdg-open through spawn_detached, which reaps the child on its own thread.
 */
#include "search.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "file_io.hpp"
#include "index_hooks.hpp"
#include "mivo/model/beneath.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/spawn.hpp"
#include "structure/search.hpp"

extern char** environ;

namespace mivo::desktop::commands {

namespace {

// White_Space code points of Unicode, as trimmed from an external target.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the (valid) UTF-8 sequence of `length` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  // The lead byte keeps 7 - length bits: for length 2 the mask is 0xFF >> 3 = 0x1F, so the bytes
  // C2 A0 give (0x02 << 6) | 0x20 = 0xA0.
  char32_t c = p[0] & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

// The length comes from the lead byte alone; a continuation byte (0x80 to 0xBF) would count as 2,
// which valid input never puts first.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// `text` (valid UTF-8) without leading and trailing white space.
std::string_view trim_white_space(std::string_view text) {
  auto bytes = [&] { return reinterpret_cast<const unsigned char*>(text.data()); };
  while (!text.empty()) {
    const std::size_t n = std::min(sequence_length(bytes()[0]), text.size());
    if (!is_white_space(decode(bytes(), n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (bytes()[start] & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(bytes() + start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_link(std::string_view target) {
  return starts_with_ascii_ci(target, "http://") || starts_with_ascii_ci(target, "https://") ||
         starts_with_ascii_ci(target, "mailto:");
}

// Starts `program` with `argument` as its one argument (no shell involved), with this
// process's environment, directory and standard streams. The child is reaped by a detached
// thread, so it never lingers as a zombie; nothing waits for it otherwise.
void spawn_detached(const char* program, const std::string& argument) {
  std::string name = program;
  std::string arg = argument;
  char* argv[] = {name.data(), arg.data(), nullptr};
  // The child keeps the standard streams only, and starts with no signal blocked and SIGPIPE
  // at its default, whatever this process set up for itself.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  init_child_spawn_attributes(attributes);
  pid_t pid = 0;
  // posix_spawnp looks the program up on PATH and returns an errno value instead of setting errno;
  // both attribute objects are destroyed before that value is checked.
  const int err = ::posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw AppError(ErrorKind::IoError, os_error_message(err));
  std::thread([pid] {
    int status = 0;
    // A wait cut short by a signal is retried; any other failure ends the loop and the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Json search_workspace(CommandContext& ctx, std::string query) {
  const std::string root = workspace_root(ctx.state);
  // Waits at most kQueuedReindexWait for re-indexes of saves already made, so a search right after
  // a save can see the saved text.
  wait_for_queued_reindexes(root);
  return to_json(structure::run_workspace_search(root, query));
}

// ---- file metadata, external opening and base64 reads ---------------------------------------

std::string mime_type_for_extension(std::string_view ext) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  // Matched by an exact, case-sensitive linear scan, so "PNG" falls through to
  // application/octet-stream; get_file_metadata lowers the extension first.
  static constexpr Type kTypes[] = {
      {"gz", "application/gzip"},   {"tgz", "application/gzip"},     {"rs", "text/x-rust"},
      {"ts", "text/typescript"},    {"tsx", "text/typescript"},      {"js", "text/javascript"},
      {"jsx", "text/javascript"},   {"md", "text/markdown"},         {"sh", "text/x-shellscript"},
      {"bash", "text/x-shellscript"}, {"zsh", "text/x-shellscript"}, {"py", "text/x-python"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},          {"png", "image/png"},
      {"gif", "image/gif"},         {"webp", "image/webp"},          {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},   {"mp4", "video/mp4"},            {"mp3", "audio/mpeg"},
      {"zip", "application/zip"},   {"tar", "application/x-tar"},    {"wasm", "application/wasm"},
      {"json", "application/json"}, {"htm", "text/html"},            {"html", "text/html"},
      {"css", "text/css"},          {"toml", "text/x-toml"},         {"yml", "text/yaml"},
      {"yaml", "text/yaml"},        {"txt", "text/plain"},
  };
  for (const Type& type : kTypes)
    if (type.extension == ext) return std::string(type.mime);
  return "application/octet-stream";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits read as four 6-bit indices: the bytes 4D 61 6E give 19, 22, 5 and
    // 46, written "TWFu".
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  // A tail of one byte writes two characters and "==", a tail of two writes three characters and
  // "="; the missing bytes count as zero.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

FileMetadata get_file_metadata(CommandContext& ctx, std::string path) {
  // The slot stays locked to the end of the call, so root, a reference into the held workspace,
  // stays valid throughout.
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_inside_workspace(root, path);
  // The metadata of what lies beneath the root now, not of whatever the name leads to.
  struct stat st {};
  {
    // The name is resolved under the root's directory handle with O_PATH, enough for fstat; -EXDEV
    // is treated as a path whose resolution left the root.
    const RootDir root_dir = RootDir::open(root);
    const std::optional<std::string> relative = root_dir.relative(path);
    if (!relative) throw_outside(root_dir, path);
    const int fd = open_beneath_relative(root_dir, *relative, O_PATH);
    if (fd == -EXDEV) throw_outside(root_dir, path);
    const UniqueFd handle(fd);
    if (fd < 0 || ::fstat(fd, &st) != 0) throw AppError(ErrorKind::PathNotFound, path_display(path));
  }

  FileMetadata meta;
  meta.name = last_component(path);
  meta.path = path_display(path);
  meta.size_bytes = static_cast<std::uint64_t>(st.st_size);
  const std::string ext = lower_extension(meta.name);
  meta.mime_type = mime_type_for_extension(ext);
  // Modification times before the epoch have negative seconds and give "unknown" instead of a
  // timestamp.
  meta.last_modified = st.st_mtim.tv_sec >= 0 ? utc_timestamp(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) : "unknown";
  meta.is_binary = !ext.empty() && is_binary_extension(ext);
  return meta;
}

void open_externally(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  // NUL is rejected before trimming; the workspace check and xdg-open both see the trimmed target,
  // so surrounding white space never reaches them.
  const std::string target(trim_white_space(path));
  if (target.empty()) throw AppError(ErrorKind::PermissionDenied, "External target cannot be empty");
  if (!is_link(target)) ensure_inside_workspace(root, target);
  spawn_detached("xdg-open", target);
}

std::string read_file_base64(CommandContext& ctx, std::string path) {
  auto slot = ctx.state.workspace.lock();
  const std::string& root = held_workspace(slot).root;
  reject_nul(path);
  ensure_inside_workspace(root, path);
  struct stat st {};
  // This stat follows the name as given, only to report a missing file as PathNotFound; the read
  // itself goes through the root's directory handle.
  if (::stat(path.c_str(), &st) != 0) throw AppError(ErrorKind::PathNotFound, path_display(path));
  return base64_encode(read_regular_file(RootDir::open(root), path));
}

}  // namespace mivo::desktop::commands
