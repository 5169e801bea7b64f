// The manager and its entries: checking the configured servers, creating one entry per server
// with its initial status, the map from a document's language to its server, and the workspace
// paths the other files compare against. Everything built here is fixed once the manager is
// returned, so it is read without a lock; this file takes none itself.

#include "lsp/lsp_manager.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "lsp/lsp_internal.hpp"
#include "mivo/model/paths.hpp"

namespace mivo::lsp {

namespace {

// Unicode white space at both ends is ignored when checking a configured value.
bool blank_unicode(std::string_view s) {
  // Walks from the front and answers true only if every byte is used up by an ASCII space, a tab
  // through carriage return, or one of the sequences listed below. An empty string therefore
  // counts as blank, so an empty id or command is refused the same way as one of only spaces.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0D)) { ++i; continue; }
    std::string_view rest = s.substr(i);
    static const char* const spaces[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                         "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                         "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                         "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                         "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool matched = false;
    for (const char* sp : spaces) {
      if (rest.starts_with(sp)) {
        i += std::strlen(sp);
        matched = true;
        break;
      }
    }
    // Any other byte means the value has real content.
    if (!matched) return false;
  }
  return true;
}

}  // namespace

// Doubled slashes are collapsed and "." parts dropped, but ".." is kept as written, unlike
// normalised_path. A relative path also comes out with a leading slash. Example: "a//./b/" skips
// the extra slashes and ".", giving "/a/b". An empty path gives "/".
std::string path_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end;
    if (part == ".") continue;
    key.push_back('/');
    key.append(part);
  }
  return key.empty() ? "/" : key;
}

// "." and ".." taken out and separators made single, without looking at the file system.
std::string normalised_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == ".") continue;
    // ".." removes the last part kept so far, and one that would go above the root is dropped.
    // Example: "/a/b/../c" becomes "/a/c", and "/../x" becomes "/x".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Empty when realpath fails, for instance for a missing path; callers treat empty as "does not
// resolve". The buffer realpath allocates is freed once it has been copied.
std::string resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out = r;
  std::free(r);
  return out;
}

bool lies_inside(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  // A root of "/" contains every non-empty path; the general check below would need a second slash
  // after it.
  if (root == "/") return true;
  // The byte after the prefix must be a slash, so "/ws/x" lies inside "/ws" but "/wsx" does not.
  // Indexing past root.size() is in range, because a path that starts with root and is not equal
  // to it is longer.
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

LspManager::LspManager() : pump(std::make_shared<SnapshotPump>()) {}

LspManager::~LspManager() { close_pump(*pump); }

std::shared_ptr<LspManager> build_lsp_manager(std::string root, std::vector<LspServerConfig> servers,
                                              std::uint64_t request_timeout_ms, SnapshotCallback callback) {
  // Every server is checked before any entry is built, so a bad one throws and nothing is created.
  for (const auto& server : servers) {
    if (blank_unicode(server.id)) throw AppError(ErrorKind::LspConfigError, "Language server id cannot be empty");
    if (blank_unicode(server.command))
      throw AppError(ErrorKind::LspConfigError, "Language server " + server.id + " has an empty command");
    if (server.languages.empty())
      throw AppError(ErrorKind::LspConfigError, "Language server " + server.id + " does not declare any languages");
  }
  auto manager = std::make_shared<LspManager>();
  manager->snapshot_callback = std::make_shared<const SnapshotCallback>(std::move(callback));
  // The listeners live in entries that the manager owns, so a strong pointer here would keep the
  // manager alive through its own entries.
  std::weak_ptr<LspManager> weak = manager;
  // Taken as configured; only a value too large to compute with is cut.
  const auto timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::min(request_timeout_ms, kMaxRequestTimeoutMs)));
  // Both the lexical form and the real path are kept, so a diagnostic path written either way
  // matches. The real path is added only when it resolves and differs.
  std::vector<std::string> diagnostic_roots{normalised_path(root)};
  if (std::string real = resolved(root); !real.empty() && real != diagnostic_roots.front())
    diagnostic_roots.push_back(std::move(real));
  for (auto& server : servers) {
    auto entry = std::make_shared<LspServerEntry>();
    entry->root = root;
    entry->request_timeout = timeout;
    entry->diagnostic_roots = diagnostic_roots;
    entry->listener = [weak, callback = manager->snapshot_callback, pump = manager->pump] {
      request_snapshot(weak, callback, pump);
    };
    LspServerStatus& status = entry->runtime.status;
    status.server_id = server.id;
    status.display_name = server.display_name;
    status.languages = server.languages;
    if (server.enabled) {
      status.state = LspServerState::Stopped;
    } else {
      status.state = LspServerState::Unavailable;
      status.message = "Disabled in workspace settings";
    }
    // When two servers declare the same language, the later one wins. A repeated id replaces the
    // earlier entry in servers.
    for (LspLanguage language : server.languages) manager->language_servers[language] = server.id;
    // The config is moved only after status has copied its fields; from here on the id is read
    // from entry->config.
    entry->config = std::move(server);
    manager->servers[entry->config.id] = std::move(entry);
  }
  return manager;
}

std::shared_ptr<LspServerEntry> find_server_for_path(const LspManager& manager, const std::string& path) {
  // Null when the path has no language, no server is mapped to that language, or the mapped id has
  // no entry.
  const std::optional<LspLanguage> language = lsp_language_for_path(path);
  if (!language) return nullptr;
  auto id = manager.language_servers.find(*language);
  if (id == manager.language_servers.end()) return nullptr;
  auto entry = manager.servers.find(id->second);
  return entry == manager.servers.end() ? nullptr : entry->second;
}

std::shared_ptr<LspServerEntry> server_for_path(const LspManager& manager, const std::string& path) {
  auto entry = find_server_for_path(manager, path);
  if (!entry) throw unavailable("No language server is configured for " + path_display(path));
  return entry;
}

}  // namespace mivo::lsp
