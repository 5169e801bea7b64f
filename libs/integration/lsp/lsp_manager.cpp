#include "lsp/lsp_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "lsp/convert.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"

extern char** environ;

namespace mivo::lsp {

namespace {

constexpr std::chrono::milliseconds kInitializeTimeout{8000};
constexpr std::chrono::milliseconds kRestartDelay{800};
constexpr std::chrono::milliseconds kMaxRestartDelay{8000};
// Ends in a row after which a server is no longer restarted on its own, and how long a server
// must have run through its handshake for its end not to count as one of them.
constexpr int kMaxConsecutiveFailures = 3;
constexpr std::chrono::seconds kLastingRun{30};
constexpr std::size_t kMaxHeaderLine = 64 * 1024;

// Unicode white space at both ends is ignored when checking a configured value.
bool blank_unicode(std::string_view s) {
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
    if (!matched) return false;
  }
  return true;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

AppError unavailable(std::string message) { return AppError(ErrorKind::LspUnavailable, std::move(message)); }

void notify(LspServerEntry& entry) {
  if (entry.listener) entry.listener();
}

// Member names in byte order, at every depth.
Json sorted_members(Json value) {
  if (value.is_array()) {
    for (auto& v : value) v = sorted_members(std::move(v));
    return value;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, Json>> members;
  members.reserve(value.size());
  for (auto& [key, v] : value.items()) members.emplace_back(key, sorted_members(std::move(v)));
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [key, v] : members) out[key] = std::move(v);
  return out;
}

// ---- the traffic trace (a debugging aid, off unless MIVO_LSP_TRACE names a file) -------------

// MIVO_LSP_TRACE=/some/file appends every JSON-RPC message, one a line, with the server's process
// id and its direction ("->" to the server, "<-" from it). Document texts are replaced by their
// length and long lines are cut, so the file holds the conversation, not the user's files.
std::FILE* trace_file() {
  static std::FILE* file = [] {
    const char* path = std::getenv("MIVO_LSP_TRACE");
    if (path == nullptr || *path == '\0') return static_cast<std::FILE*>(nullptr);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return fd < 0 ? nullptr : ::fdopen(fd, "a");
  }();
  return file;
}

Json without_texts(Json value) {
  if (value.is_object()) {
    for (auto& [key, v] : value.items()) {
      if (key == "text" && v.is_string()) v = "<" + std::to_string(v.get_ref<const std::string&>().size()) + " bytes>";
      else v = without_texts(std::move(v));
    }
  } else if (value.is_array()) {
    for (auto& v : value) v = without_texts(std::move(v));
  }
  return value;
}

void trace_message(pid_t pid, const char* direction, const Json& message) {
  std::FILE* file = trace_file();
  if (file == nullptr) return;
  constexpr std::size_t kMaxTraceLine = 2000;
  std::string line;
  try {
    line = without_texts(message).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    line = "<unprintable>";
  }
  if (line.size() > kMaxTraceLine) line = line.substr(0, kMaxTraceLine) + "...";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(file, "%lld.%03lld %d %s %s\n", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000),
               static_cast<int>(pid), direction, line.c_str());
  std::fflush(file);
}

// ---- reading the server's output -----------------------------------------------------------

class FdReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

  // One header line with its line feed; false at the end of the stream before any byte.
  bool read_line(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ == len_ && !fill()) {
        if (line.empty()) return false;
        return true;
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
      line.append(start, take);
      pos_ += take;
      if (nl) return true;
      if (line.size() > kMaxHeaderLine) throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC header line is too long");
    }
  }

  void read_exact(std::string& out, std::size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
      if (pos_ == len_ && !fill()) throw AppError(ErrorKind::IoError, "failed to fill whole buffer");
      const std::size_t take = std::min(n - out.size(), len_ - pos_);
      out.append(buf_ + pos_, take);
      pos_ += take;
    }
  }

 private:
  bool fill() {
    while (true) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::from_errno(errno);
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits with an optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return std::string(s);
}

// Whether the JSON text opens more than `limit` arrays and objects inside each other, looked at
// before anything is built from it (strings are skipped, escapes included).
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// One framed message; none at the end of the stream between messages.
std::optional<Json> read_message(FdReader& reader) {
  std::optional<std::uint64_t> length;
  std::string line;
  while (true) {
    if (!reader.read_line(line)) return std::nullopt;
    if (!is_valid_utf8(line)) throw AppError(ErrorKind::IoError, "stream did not contain valid UTF-8");
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!ascii_iequals(std::string_view(line).substr(0, colon), "Content-Length")) continue;
    length = parse_decimal(trim_ascii_space(std::string_view(line).substr(colon + 1)));
  }
  if (!length) throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC message was missing Content-Length");
  if (*length > kMaxMessageBytes)
    throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC message of " + std::to_string(*length) +
                                                    " bytes exceeds the limit of " +
                                                    std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MiB");
  std::string body;
  reader.read_exact(body, static_cast<std::size_t>(*length));
  if (nests_deeper_than(body, kMaxMessageDepth))
    throw AppError(ErrorKind::LspRequestFailed, "JSON-RPC message nests deeper than " +
                                                    std::to_string(kMaxMessageDepth) + " arrays and objects");
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    throw AppError(ErrorKind::LspRequestFailed, e.what());
  }
}

std::optional<std::uint64_t> answer_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (it->is_string()) return parse_decimal(it->get<std::string>());
  return std::nullopt;
}

void reply_method_not_found(LspServerProcess& process, const Json& id) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Method not found";
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  try {
    write_message(process, std::move(reply));
  } catch (const AppError&) {
    // The server has gone; its reader will notice.
  }
}

void read_server_messages(std::weak_ptr<LspServerEntry> weak, std::shared_ptr<LspServerProcess> process, int fd) {
  FdReader reader(fd);
  std::optional<AppError> failure;
  while (true) {
    std::optional<Json> message;
    try {
      message = read_message(reader);
    } catch (const AppError& e) {
      failure = e;
      break;
    }
    if (!message) break;
    trace_message(process->pid, "<-", *message);
    std::shared_ptr<LspServerEntry> entry = weak.lock();
    if (!entry) break;
    const bool has_method = message->is_object() && message->contains("method");
    const bool has_id = message->is_object() && message->contains("id");
    if (has_method && has_id) {
      // A request from the server: we serve none of them.
      reply_method_not_found(*process, (*message)["id"]);
      continue;
    }
    if (has_method) {
      const Json& method = (*message)["method"];
      if (method.is_string() && method.get_ref<const std::string&>() == "textDocument/publishDiagnostics") {
        auto params = message->find("params");
        take_published_diagnostics(*entry, params == message->end() ? Json() : *params);
      }
      continue;
    }
    const std::optional<std::uint64_t> id = answer_id(*message);
    if (!id) continue;
    ReplySender sender;
    {
      std::lock_guard lock(process->pending_mutex);
      auto it = process->pending.find(*id);
      if (it == process->pending.end()) continue;
      sender = std::move(it->second);
      process->pending.erase(it);
    }
    if (auto error = message->find("error"); error != message->end()) {
      const Json* text = wire::find(*error, "message");
      sender.send(AppError(ErrorKind::LspRequestFailed,
                           text != nullptr && text->is_string() ? text->get<std::string>() : "Request failed"));
    } else {
      auto result = message->find("result");
      sender.send(result == message->end() ? Json() : std::move(*result));
    }
  }
  if (failure) {
    if (std::shared_ptr<LspServerEntry> entry = weak.lock()) mark_server_failed(entry, failure->display(), process.get());
  }
  fail_pending_requests(*process, unavailable("Language server reader stopped"));
  ::close(fd);
}

void read_server_stderr(int fd) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

// Writes everything the server is sent, one frame after another, to the server's input (a
// non-blocking pipe). A write that makes no progress for kWriteStallLimit, or a queue that
// overflowed, fails the server: it is reported like an exit, which kills it and restarts it.
void write_server_input(std::shared_ptr<WriteQueue> queue, int fd, std::weak_ptr<LspServerEntry> weak_entry,
                        std::weak_ptr<LspServerProcess> weak_process) {
  std::optional<std::string> failure;
  while (true) {
    std::string frame;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return queue->closed || queue->failed || !queue->frames.empty(); });
      if (queue->closed) break;
      if (queue->overflowed) {
        failure = "stopped reading its input (more than " + std::to_string(kMaxQueuedBytes / (1024 * 1024)) +
                  " MiB waiting)";
        break;
      }
      if (queue->failed) break;
      frame = std::move(queue->frames.front());
      queue->frames.pop_front();
      queue->bytes -= frame.size();
    }
    std::size_t done = 0;
    auto progress = std::chrono::steady_clock::now();
    while (done < frame.size() && !failure) {
      const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        progress = std::chrono::steady_clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        // The server has gone: its exit watcher reports that.
        std::lock_guard lock(queue->mutex);
        queue->failed = true;
        break;
      }
      const auto waited = std::chrono::steady_clock::now() - progress;
      if (waited >= kWriteStallLimit) {
        failure = "stopped reading its input";
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kWriteStallLimit - waited);
      // Short polls, so that a closed queue (the process gone) ends the writer soon.
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 200)));
      std::lock_guard lock(queue->mutex);
      if (queue->closed) break;
    }
    if (failure) break;
    std::lock_guard lock(queue->mutex);
    if (queue->closed || (queue->failed && !queue->overflowed)) break;
  }
  {
    std::lock_guard lock(queue->mutex);
    queue->failed = queue->failed || failure.has_value();
    queue->frames.clear();
    queue->bytes = 0;
  }
  ::close(fd);
  if (!failure) return;
  std::shared_ptr<LspServerEntry> entry = weak_entry.lock();
  std::shared_ptr<LspServerProcess> process = weak_process.lock();
  if (entry && process) mark_server_failed(entry, entry->config.display_name + " " + *failure, process.get());
}

void close_write_queue(WriteQueue& queue) {
  {
    std::lock_guard lock(queue.mutex);
    queue.closed = true;
    queue.frames.clear();
    queue.bytes = 0;
  }
  queue.changed.notify_all();
}

std::string signal_text(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

void watch_server_exit(std::shared_ptr<LspServerProcess> process, std::weak_ptr<LspServerEntry> weak) {
  // Wait without reaping and without any lock; reap under the child lock so that a kill,
  // which checks `reaped` under the same lock, never reaches a reused process id.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(process->pid), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::optional<std::string> wait_error;
  int status = 0;
  if (rc < 0) {
    wait_error = os_error_message(errno);
  } else {
    std::lock_guard lock(process->child_mutex);
    pid_t r;
    do {
      r = ::waitpid(process->pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      wait_error = os_error_message(errno);
    } else {
      process->reaped = true;
      process->wait_status = status;
    }
  }
  close_write_queue(*process->queue);
  std::shared_ptr<LspServerEntry> entry = weak.lock();
  if (!entry) return;
  std::string message;
  const std::string& name = entry->config.display_name;
  if (wait_error) {
    message = *wait_error;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (entry->shutting_down.load()) return;
    message = name + " exited unexpectedly";
  } else if (WIFEXITED(status)) {
    message = name + " exited with exit status: " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    message = name + " exited with signal: " + signal_text(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
  } else {
    message = name + " exited with exit status: " + std::to_string(status);
  }
  mark_server_failed(entry, message, process.get());
}

template <class F>
void start_thread(F&& body) {
  // A thread that cannot be started ends the program (std::terminate).
  std::thread(std::forward<F>(body)).detach();
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "/" || name == "." || name == "..") return {};
  return std::string(name);
}

std::string resolved(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out = r;
  std::free(r);
  return out;
}

bool lies_inside(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// What a start launches: the program (links resolved), its arguments, and the TypeScript that
// belongs to that program.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::string tsserver;
};

// The folder of a path with its links resolved, or empty.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : std::string();
  return path.substr(0, slash);
}

// The configured command names a program by its bare name, found in an absolute PATH folder that
// lies outside the workspace: the configuration comes from the opened folder, so it may choose
// among installed servers but never point at a file of its own or elsewhere.
std::string find_program(const LspServerEntry& entry) {
  const std::string& command = entry.config.command;
  const std::string& name = entry.config.display_name;
  if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos)
    throw AppError(ErrorKind::LspConfigError, name + " is not allowed to launch " + path_display(command));
  const std::string root = resolved(entry.root);
  const char* path_var = std::getenv("PATH");
  if (path_var != nullptr) {
    std::string_view dirs = path_var;
    while (true) {
      const std::size_t sep = dirs.find(':');
      std::string_view dir = dirs.substr(0, sep);
      if (dir.starts_with('/') && !lies_inside(resolved(std::string(dir)), root)) {
        std::string candidate = join_path(dir, command);
        if (is_regular_file(candidate)) return candidate;
      }
      if (sep == std::string_view::npos) break;
      dirs.remove_prefix(sep + 1);
    }
  }
  throw unavailable(name + " is unavailable: " + command + " was not found on PATH");
}

bool allowed_program_name(std::string file) {
  if (!is_valid_utf8(file)) return false;
  for (char& c : file)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return file == "typescript-language-server" || file == "typescript-language-server.cmd" ||
         file == "typescript-language-server.exe";
}

// The TypeScript server beside the launched program: in a node_modules folder next to it or next
// to one of the folders above it (where npm puts a package's dependencies).
std::string tsserver_beside(const std::string& program) {
  for (std::string dir = parent_of(program); !dir.empty(); dir = dir == "/" ? std::string() : parent_of(dir)) {
    const std::string candidate = join_path(dir, "node_modules/typescript/lib/tsserver.js");
    if (is_regular_file(candidate)) return resolved(candidate);
  }
  return {};
}

LaunchPlan plan_launch(const LspServerEntry& entry) {
  const std::string& name = entry.config.display_name;
  const std::string found = find_program(entry);
  const std::string program = resolved(found);
  const std::string denied = name + " is not allowed to launch " + path_display(found);
  if (entry.config.id != "typescript") throw AppError(ErrorKind::LspConfigError, denied);
  // The name that counts is the file that runs: a link's own name says nothing. The npm package
  // installs its command as a link to its entry script, which is allowed by its place.
  const bool allowed = allowed_program_name(last_component(program)) ||
                       program.ends_with("/typescript-language-server/lib/cli.mjs");
  if (program.empty() || !allowed) throw AppError(ErrorKind::LspConfigError, denied);
  const std::string root = resolved(entry.root);
  // Opening a folder must not run code it ships.
  if (lies_inside(program, root)) throw AppError(ErrorKind::LspConfigError, denied);
  LaunchPlan plan;
  plan.program = program;
  // The workspace chooses the server, never its arguments.
  for (const LspServerConfig& known : default_lsp_servers())
    if (known.id == entry.config.id) plan.args = known.args;
  // Told nothing, the server prefers a TypeScript found in the workspace and would run it.
  plan.tsserver = tsserver_beside(program);
  if (plan.tsserver.empty() || lies_inside(plan.tsserver, root))
    throw unavailable(name + " is unavailable: no TypeScript was found beside " + path_display(program));
  return plan;
}

struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  void close_all() {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) {
          ::close(p[i]);
          p[i] = -1;
        }
  }
};

struct Spawned {
  pid_t pid;
  int stdin_fd, stdout_fd, stderr_fd;
};

Spawned spawn_server(const LspServerEntry& entry, const LaunchPlan& plan) {
  const std::string& program = plan.program;
  ignore_sigpipe_once();
  const std::string& name = entry.config.display_name;
  Pipes p;
  if (::pipe2(p.in, O_CLOEXEC) != 0 || ::pipe2(p.out, O_CLOEXEC) != 0 || ::pipe2(p.err, O_CLOEXEC) != 0) {
    const int err = errno;
    p.close_all();
    throw unavailable(name + " is unavailable: " + os_error_message(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, p.in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, p.out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, p.err[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, entry.root.c_str());
  ::posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args;
  args.push_back(program);
  for (const auto& a : plan.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  if (err != 0) {
    ::close(p.in[1]);
    ::close(p.out[0]);
    ::close(p.err[0]);
    throw unavailable(name + " is unavailable: " + os_error_message(err));
  }
  // Our end only: the writer never blocks in a write, it waits in poll with a limit.
  ::fcntl(p.in[1], F_SETFL, ::fcntl(p.in[1], F_GETFL) | O_NONBLOCK);
  return Spawned{pid, p.in[1], p.out[0], p.err[0]};
}

Json initialize_params(const LspServerEntry& entry, const LaunchPlan& plan) {
  const std::string uri = path_to_file_uri(entry.root);
  std::string folder = last_component(entry.root);
  if (folder.empty() || !is_valid_utf8(folder)) folder = "workspace";
  Json capabilities = Json::parse(
      R"({"textDocument":{"completion":{"completionItem":{"documentationFormat":["markdown","plaintext"],)"
      R"("snippetSupport":false}},"definition":{"linkSupport":true},)"
      R"("documentSymbol":{"hierarchicalDocumentSymbolSupport":true},)"
      R"("hover":{"contentFormat":["markdown","plaintext"]},)"
      R"("publishDiagnostics":{"relatedInformation":false},)"
      R"("rename":{"prepareSupport":true}},)"
      R"("workspace":{"applyEdit":true,"workspaceEdit":{"documentChanges":true}}})");
  Json params = Json::object();
  params["capabilities"] = std::move(capabilities);
  params["initializationOptions"] = Json{{"tsserver", Json{{"path", plan.tsserver}}}};
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = uri;
  params["trace"] = "off";
  params["workspaceFolders"] = Json::array({Json{{"name", folder}, {"uri", uri}}});
  return params;
}

Json did_open_params(const std::string& uri, LspLanguage language, std::int32_t version, const std::string& text) {
  Json doc = Json::object();
  doc["languageId"] = std::string(EnumNames<LspLanguage>::names[static_cast<std::size_t>(language)]);
  doc["text"] = text;
  doc["uri"] = uri;
  doc["version"] = version;
  return Json{{"textDocument", std::move(doc)}};
}

std::string gave_up_note(int failures) {
  return " (stopped after " + std::to_string(failures) + " failures in a row; it starts again on the next request)";
}

// Ends a start that failed after it began; returns the error unchanged.
void wind_up_failed_start(const std::shared_ptr<LspServerEntry>& entry, const AppError& error,
                          const LspServerProcess* ours) {
  std::string text = error.display();
  {
    // A start that failed after the restarts gave up still says so.
    std::lock_guard lock(entry->start_mutex);
    if (entry->gave_up) text += gave_up_note(entry->consecutive_failures);
  }
  std::shared_ptr<LspServerProcess> taken;
  {
    std::lock_guard lock(entry->runtime_mutex);
    // Only our own process: a stop may have cleared it meanwhile.
    if (ours != nullptr && entry->runtime.process.get() == ours) {
      taken = std::move(entry->runtime.process);
      entry->runtime.process = nullptr;
    }
    entry->runtime.capabilities.reset();
    if (!entry->shutting_down.load()) {
      entry->runtime.status.state = LspServerState::Unavailable;
      entry->runtime.status.message = text;
    }
  }
  if (taken) {
    try {
      kill_server_process(*taken);
    } catch (const AppError&) {
    }
    fail_pending_requests(*taken, unavailable(text));
  }
  notify(*entry);
}

}  // namespace

// ---- reply channels -----------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ReplySender::send(Json value) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->value = std::move(value);
    state_->closed = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

void ReplySender::send(AppError error) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) state_->error = std::move(error);
    state_->closed = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

void ReplySender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
  state_.reset();
}

LspServerProcess::~LspServerProcess() { close_write_queue(*queue); }

// ---- the manager ----------------------------------------------------------------------------

namespace {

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

void pump_snapshots(std::weak_ptr<LspManager> weak, std::shared_ptr<const SnapshotCallback> callback,
                    std::shared_ptr<SnapshotPump> pump) {
  std::unique_lock lock(pump->mutex);
  while (true) {
    // A thread with nothing to do for a while ends; the next request starts another.
    if (!pump->changed.wait_for(lock, std::chrono::seconds(5), [&] { return pump->dirty || pump->closed; })) break;
    if (pump->closed) break;
    const auto due = pump->last_sent + kSnapshotInterval;
    if (pump->changed.wait_until(lock, due, [&] { return pump->closed; })) break;
    pump->dirty = false;
    lock.unlock();
    if (std::shared_ptr<LspManager> manager = weak.lock()) {
      LspSnapshot snapshot = build_lsp_snapshot(manager->servers);
      manager.reset();
      (*callback)(snapshot);
    }
    lock.lock();
    pump->last_sent = std::chrono::steady_clock::now();
  }
  pump->thread_running = false;
}

void request_snapshot(const std::weak_ptr<LspManager>& weak, const std::shared_ptr<const SnapshotCallback>& callback,
                      const std::shared_ptr<SnapshotPump>& pump) {
  bool started = true;
  {
    std::lock_guard lock(pump->mutex);
    if (pump->closed) return;
    pump->dirty = true;
    if (!pump->thread_running) {
      try {
        std::thread([weak, callback, pump] { pump_snapshots(weak, callback, pump); }).detach();
        pump->thread_running = true;
      } catch (const std::system_error&) {
        started = false;  // no thread to be had: this caller sends it
        pump->dirty = false;
      }
    }
  }
  pump->changed.notify_all();
  if (started) return;
  if (std::shared_ptr<LspManager> manager = weak.lock()) {
    LspSnapshot snapshot = build_lsp_snapshot(manager->servers);
    manager.reset();
    (*callback)(snapshot);
  }
}

void close_pump(SnapshotPump& pump) {
  {
    std::lock_guard lock(pump.mutex);
    pump.closed = true;
  }
  pump.changed.notify_all();
}

}  // namespace

LspManager::~LspManager() { close_pump(*pump); }

std::shared_ptr<LspManager> build_lsp_manager(std::string root, std::vector<LspServerConfig> servers,
                                              std::uint64_t request_timeout_ms, SnapshotCallback callback) {
  for (const auto& server : servers) {
    if (blank_unicode(server.id)) throw AppError(ErrorKind::LspConfigError, "Language server id cannot be empty");
    if (blank_unicode(server.command))
      throw AppError(ErrorKind::LspConfigError, "Language server " + server.id + " has an empty command");
    if (server.languages.empty())
      throw AppError(ErrorKind::LspConfigError, "Language server " + server.id + " does not declare any languages");
  }
  auto manager = std::make_shared<LspManager>();
  manager->snapshot_callback = std::make_shared<const SnapshotCallback>(std::move(callback));
  std::weak_ptr<LspManager> weak = manager;
  // The time-out comes from the opened folder: kept within bounds a user can wait for.
  const auto timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp(request_timeout_ms, kMinRequestTimeoutMs, kMaxRequestTimeoutMs)));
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
    for (LspLanguage language : server.languages) manager->language_servers[language] = server.id;
    entry->config = std::move(server);
    manager->servers[entry->config.id] = std::move(entry);
  }
  return manager;
}

std::shared_ptr<LspServerEntry> find_server_for_path(const LspManager& manager, const std::string& path) {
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

// ---- the wire -------------------------------------------------------------------------------

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // Far enough for any wait, small enough for every clock conversion.
  const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 100));
  const auto wanted = timeout.count() <= 0 ? Clock::duration::zero()
                      : timeout > std::chrono::duration_cast<std::chrono::milliseconds>(limit)
                          ? limit
                          : std::chrono::duration_cast<Clock::duration>(timeout);
  return now + wanted;
}

std::chrono::milliseconds scaled_timeout(std::chrono::milliseconds timeout, int factor) {
  const auto max = std::chrono::milliseconds::max().count();
  if (factor > 0 && timeout.count() > max / factor) return std::chrono::milliseconds::max();
  return timeout * factor;
}

std::shared_ptr<LspServerProcess> ensure_running(LspServerEntry& entry) {
  {
    std::lock_guard lock(entry.runtime_mutex);
    if (entry.runtime.process) {
      if (server_process_alive(*entry.runtime.process)) {
        // A process still in its handshake hears from its start alone.
        if (entry.runtime.process->handshake_done.load()) return entry.runtime.process;
      } else {
        entry.runtime.process.reset();
      }
    }
  }
  throw unavailable(entry.config.display_name + " is not running");
}

void write_message(LspServerProcess& process, Json message) {
  std::string body;
  try {
    body = write_compact(sorted_members(std::move(message)));
  } catch (const AppError& e) {
    throw AppError(ErrorKind::LspRequestFailed, "Failed to serialise JSON-RPC message: " + e.message());
  }
  if (trace_file() != nullptr) trace_message(process.pid, "->", Json::parse(body, nullptr, false));
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  WriteQueue& queue = *process.queue;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.closed || queue.failed) throw AppError::from_errno(EPIPE);
    // One message larger than the bound still goes when nothing else waits.
    if (queue.bytes > 0 && queue.bytes + frame.size() > kMaxQueuedBytes) {
      queue.failed = true;
      queue.overflowed = true;
    } else {
      queue.bytes += frame.size();
      queue.frames.push_back(std::move(frame));
    }
  }
  queue.changed.notify_all();
  std::lock_guard lock(queue.mutex);
  if (queue.failed) throw AppError::from_errno(EPIPE);
}

namespace {

Json request_to(LspServerEntry& entry, const std::shared_ptr<LspServerProcess>& process, const std::string& method,
                Json params, std::chrono::milliseconds timeout) {
  const std::uint64_t id = entry.next_request_id.fetch_add(1);
  auto channel = std::make_shared<ReplyState>();
  {
    std::lock_guard lock(process->pending_mutex);
    process->pending[id] = ReplySender(channel);
  }
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  try {
    write_message(*process, std::move(message));
  } catch (const AppError&) {
    ReplySender gone;
    {
      std::lock_guard lock(process->pending_mutex);
      auto it = process->pending.find(id);
      if (it != process->pending.end()) {
        gone = std::move(it->second);
        process->pending.erase(it);
      }
    }
    throw;
  }
  const auto deadline = deadline_after(timeout);
  std::unique_lock lock(channel->mutex);
  if (!channel->ready.wait_until(lock, deadline, [&] { return channel->closed; })) {
    lock.unlock();
    ReplySender gone;
    {
      std::lock_guard pending_lock(process->pending_mutex);
      auto it = process->pending.find(id);
      if (it != process->pending.end()) {
        gone = std::move(it->second);
        process->pending.erase(it);
      }
    }
    // An answer may have slipped in between the wait and the removal.
    std::lock_guard again(channel->mutex);
    if (channel->value) return std::move(*channel->value);
    if (channel->error) throw *channel->error;
    throw AppError(ErrorKind::LspTimeout, entry.config.display_name + " timed out for " + method);
  }
  if (channel->value) return std::move(*channel->value);
  if (channel->error) throw *channel->error;
  throw AppError(ErrorKind::LspRequestFailed, entry.config.display_name + " closed while waiting for " + method);
}

void notify_to(LspServerProcess& process, const std::string& method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  write_message(process, std::move(message));
}

}  // namespace

Json send_request(LspServerEntry& entry, const std::string& method, Json params, std::chrono::milliseconds timeout) {
  return request_to(entry, ensure_running(entry), method, std::move(params), timeout);
}

void send_notification(LspServerEntry& entry, const std::string& method, Json params) {
  notify_to(*ensure_running(entry), method, std::move(params));
}

void fail_pending_requests(LspServerProcess& process, const AppError& error) {
  std::unordered_map<std::uint64_t, ReplySender> taken;
  {
    std::lock_guard lock(process.pending_mutex);
    taken.swap(process.pending);
  }
  for (auto& [id, sender] : taken) sender.send(error);
}

// ---- the lifecycle --------------------------------------------------------------------------

bool server_process_alive(LspServerProcess& process) {
  std::lock_guard lock(process.child_mutex);
  if (process.reaped) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

void kill_server_process(LspServerProcess& process) {
  std::lock_guard lock(process.child_mutex);
  if (process.reaped) return;
  if (::kill(process.pid, SIGKILL) != 0 && errno != ESRCH) throw AppError::from_errno(errno);
}

std::string path_to_file_uri(const std::string& path) {
  if (!path.starts_with('/')) throw AppError(ErrorKind::LspRequestFailed, "Failed to convert " + path_display(path) + " into a file URI");
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file://";
  bool any = false;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    std::size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + i, end - i);
    i = end;
    if (part == ".") continue;
    any = true;
    uri.push_back('/');
    for (char ch : part) {
      const auto b = static_cast<unsigned char>(ch);
      const bool escape = b <= 0x20 || b == '"' || b == '#' || b == '%' || b == '/' || b == '<' || b == '>' ||
                          b == '?' || b == '\\' || b == '`' || b == '{' || b == '}' || b >= 0x7F;
      if (escape) {
        uri.push_back('%');
        uri.push_back(hex[b >> 4]);
        uri.push_back(hex[b & 0xF]);
      } else {
        uri.push_back(ch);
      }
    }
  }
  if (!any) uri.push_back('/');
  return uri;
}

namespace {

bool server_ready(LspServerEntry& entry) {
  std::lock_guard lock(entry.runtime_mutex);
  if (!entry.runtime.process) return false;
  if (!server_process_alive(*entry.runtime.process)) {
    entry.runtime.process.reset();
    return false;
  }
  return entry.runtime.process->handshake_done.load();
}

// The start itself, on the thread that claimed it: launch, threads, handshake, replay.
void run_start(const std::shared_ptr<LspServerEntry>& entry, const LaunchPlan& plan) {
  const std::string& name = entry->config.display_name;
  std::lock_guard start(entry->start_lock);
  if (server_ready(*entry)) {
    // Another start (an explicit one during a restart's pause) got there first.
    std::lock_guard lock(entry->start_mutex);
    entry->start_in_flight = false;
    entry->last_start_error.reset();
    entry->start_ended.notify_all();
    return;
  }
  LspServerProcess* ours = nullptr;
  try {
    if (entry->shutting_down.load()) throw unavailable(name + " stopped");
    const Spawned spawned = spawn_server(*entry, plan);
    auto queue = std::make_shared<WriteQueue>();
    auto process = std::make_shared<LspServerProcess>(spawned.pid, queue);
    ours = process.get();
    std::shared_ptr<LspServerProcess> replaced;
    bool stopped = false;
    {
      std::lock_guard lock(entry->runtime_mutex);
      if (entry->shutting_down.load()) {
        stopped = true;
      } else {
        replaced = std::move(entry->runtime.process);
        entry->runtime.process = process;
        entry->runtime.capabilities.reset();
      }
    }
    if (replaced) {
      try {
        kill_server_process(*replaced);
      } catch (const AppError&) {
      }
    }
    std::weak_ptr<LspServerEntry> weak = entry;
    std::weak_ptr<LspServerProcess> weak_process = process;
    start_thread([weak, process, fd = spawned.stdout_fd] { read_server_messages(weak, process, fd); });
    start_thread([fd = spawned.stderr_fd] { read_server_stderr(fd); });
    start_thread([process, weak] { watch_server_exit(process, weak); });
    start_thread([queue, fd = spawned.stdin_fd, weak, weak_process] { write_server_input(queue, fd, weak, weak_process); });
    if (stopped) {
      // The workspace closed while the program was being launched: record nothing.
      try {
        kill_server_process(*process);
      } catch (const AppError&) {
      }
      throw unavailable(name + " stopped");
    }

    if (!server_process_alive(*process)) throw unavailable(name + " is not running");
    Json answer = request_to(*entry, process, "initialize", initialize_params(*entry, plan), kInitializeTimeout);
    Json capabilities = Json::object();
    if (answer.is_object()) {
      if (auto it = answer.find("capabilities"); it != answer.end()) capabilities = *it;
    }
    if (!capabilities.is_object())
      throw AppError(ErrorKind::LspRequestFailed, "invalid type: expected struct ServerCapabilities");
    if (!server_process_alive(*process)) throw unavailable(name + " is not running");
    {
      // "initialized", the replay and the switch to ready under one hold of the runtime lock:
      // a document synchronised meanwhile is either in the replay or sent after it, by its sync.
      std::lock_guard lock(entry->runtime_mutex);
      if (entry->shutting_down.load() || entry->runtime.process.get() != ours) throw unavailable(name + " stopped");
      notify_to(*process, "initialized", Json::object());
      for (const auto& [key, doc] : entry->runtime.documents)
        if (doc.open)
          notify_to(*process, "textDocument/didOpen",
                    did_open_params(doc.uri, doc.language, doc.version, doc.text));
      entry->runtime.capabilities = std::move(capabilities);
      entry->runtime.status.state = LspServerState::Ready;
      entry->runtime.status.message = "Language intelligence ready";
      process->ready_since = std::chrono::steady_clock::now();
      process->handshake_done.store(true);
    }
  } catch (const AppError& error) {
    wind_up_failed_start(entry, error, ours);
    std::lock_guard lock(entry->start_mutex);
    entry->start_in_flight = false;
    entry->last_start_error = error;
    entry->start_ended.notify_all();
    return;
  }
  {
    std::lock_guard lock(entry->start_mutex);
    entry->start_in_flight = false;
    entry->last_start_error.reset();
    entry->start_ended.notify_all();
  }
  notify(*entry);
}

// Begins a start on its own thread unless one runs or the use may not begin one; true when this
// call began it.
bool begin_start(const std::shared_ptr<LspServerEntry>& entry, StartUse use, bool restart = false) {
  {
    std::lock_guard lock(entry->start_mutex);
    if (entry->start_in_flight) return false;
    if (use == StartUse::Explicit) {
      if (entry->gave_up) entry->consecutive_failures = 0;
      entry->gave_up = false;
    } else if (entry->gave_up || (!restart && entry->restart_pending.load())) {
      return false;
    }
  }
  // Finding and checking the program only looks at files; a refusal is answered at once.
  LaunchPlan plan;
  try {
    plan = plan_launch(*entry);
  } catch (const AppError& error) {
    {
      std::lock_guard lock(entry->start_mutex);
      entry->last_start_error = error;
    }
    wind_up_failed_start(entry, error, nullptr);
    throw;
  }
  {
    std::lock_guard lock(entry->start_mutex);
    if (entry->start_in_flight) return false;
    entry->start_in_flight = true;
  }
  {
    std::lock_guard lock(entry->runtime_mutex);
    entry->runtime.status.state = LspServerState::Starting;
    entry->runtime.status.message = "Starting language server\u2026";
  }
  notify(*entry);
  start_thread([entry, plan = std::move(plan)] { run_start(entry, plan); });
  return true;
}

// After an end of the server: the next start after a delay that doubles with each end in a row,
// or none after too many of them, until the next explicit use.
void schedule_restart(const std::shared_ptr<LspServerEntry>& entry, const LspServerProcess* failed) {
  bool lasting = false;
  if (failed != nullptr && failed->handshake_done.load())
    lasting = std::chrono::steady_clock::now() - failed->ready_since >= kLastingRun;
  std::chrono::milliseconds delay = kRestartDelay;
  int failures = 0;
  {
    std::lock_guard lock(entry->start_mutex);
    if (lasting) entry->consecutive_failures = 0;
    failures = ++entry->consecutive_failures;
    if (failures > kMaxConsecutiveFailures) entry->gave_up = true;
    for (int i = 1; i < failures && delay < kMaxRestartDelay; ++i) delay *= 2;
    delay = std::min(delay, kMaxRestartDelay);
  }
  if (failures > kMaxConsecutiveFailures) {
    {
      std::lock_guard lock(entry->runtime_mutex);
      if (!entry->runtime.process)
        entry->runtime.status.message = entry->runtime.status.message.value_or("") + gave_up_note(failures);
    }
    notify(*entry);
    return;
  }
  bool expected = false;
  if (!entry->restart_pending.compare_exchange_strong(expected, true)) return;
  start_thread([entry, delay] {
    std::this_thread::sleep_for(delay);
    entry->restart_pending.store(false);
    if (entry->shutting_down.load()) return;
    try {
      begin_start(entry, StartUse::Automatic, true);
    } catch (const AppError&) {
      // Shown in the status only.
    }
  });
}

}  // namespace

void ensure_server_started(const std::shared_ptr<LspServerEntry>& entry, StartUse use) {
  const std::string& name = entry->config.display_name;
  if (!entry->config.enabled) throw unavailable(name + " is disabled in workspace settings");
  if (server_ready(*entry)) return;
  if (entry->shutting_down.load()) throw unavailable(name + " stopped");
  begin_start(entry, use);
  throw unavailable(name + " is not running");
}

void wait_server_started(const std::shared_ptr<LspServerEntry>& entry) {
  try {
    ensure_server_started(entry, StartUse::Explicit);
    return;
  } catch (const AppError&) {
    std::lock_guard lock(entry->start_mutex);
    if (!entry->start_in_flight) throw;
  }
  std::optional<AppError> outcome;
  {
    std::unique_lock lock(entry->start_mutex);
    const auto deadline = deadline_after(kInitializeTimeout + std::chrono::milliseconds(1000));
    if (!entry->start_ended.wait_until(lock, deadline, [&] { return !entry->start_in_flight; }))
      throw unavailable(entry->config.display_name + " is not running");
    outcome = entry->last_start_error;
  }
  if (server_ready(*entry)) return;
  if (outcome) throw *outcome;
  throw unavailable(entry->config.display_name + " is not running");
}

void mark_server_failed(const std::shared_ptr<LspServerEntry>& entry, const std::string& message,
                        const LspServerProcess* failed) {
  // One end of a process is reported once, however many of its threads notice it: the first
  // report says why (its reader failed, it stopped reading) better than the kill that follows.
  if (failed != nullptr && failed->failure_counted.exchange(true)) return;
  const bool shutting_down = entry->shutting_down.load();
  std::shared_ptr<LspServerProcess> cleared;
  {
    std::lock_guard lock(entry->runtime_mutex);
    // A late report about an older process leaves a newer, live one alone.
    if (entry->runtime.process && failed != nullptr && entry->runtime.process.get() != failed) return;
    cleared = std::move(entry->runtime.process);
    entry->runtime.process = nullptr;
    entry->runtime.capabilities.reset();
    entry->runtime.status.state = shutting_down ? LspServerState::Stopped : LspServerState::Unavailable;
    entry->runtime.status.message = message;
  }
  // The snapshot goes out before the kill, so its exit report cannot overtake this message.
  notify(*entry);
  // A process whose output can no longer be read, or that takes no input, is of no further use.
  if (cleared) {
    try {
      kill_server_process(*cleared);
    } catch (const AppError&) {
    }
  }
  if (entry->shutting_down.load()) return;
  schedule_restart(entry, failed);
}

void stop_all_servers(LspManager& manager) {
  for (auto& [id, entry] : manager.servers) {
    entry->shutting_down.store(true);
    std::shared_ptr<LspServerProcess> taken;
    {
      std::lock_guard lock(entry->runtime_mutex);
      entry->runtime.status.state = LspServerState::Stopped;
      entry->runtime.status.message = "Language server stopped";
      taken = std::move(entry->runtime.process);
      entry->runtime.process = nullptr;
    }
    if (taken) {
      try {
        kill_server_process(*taken);
      } catch (const AppError&) {
      }
      fail_pending_requests(*taken, unavailable(entry->config.display_name + " stopped"));
    }
    notify(*entry);
  }
  // The last word of a stopped manager: nothing it queued may follow the next manager's news.
  close_pump(*manager.pump);
  (*manager.snapshot_callback)(build_lsp_snapshot(manager.servers));
}

// ---- documents ------------------------------------------------------------------------------

namespace {

Json uri_only(const std::string& uri) { return Json{{"textDocument", Json{{"uri", uri}}}}; }

}  // namespace

void sync_document(const LspManager& manager, const std::string& path, const std::string& text) {
  if (auto entry = find_server_for_path(manager, path)) sync_document_with_server(entry, path, text);
}

void sync_document_with_server(const std::shared_ptr<LspServerEntry>& entry, const std::string& path,
                               const std::string& text) {
  const std::optional<LspLanguage> language = lsp_language_for_path(path);
  if (!language) return;
  std::string uri;
  try {
    uri = path_to_file_uri(path);
  } catch (const AppError&) {
    return;
  }
  std::optional<std::pair<std::string, Json>> notification;
  std::shared_ptr<LspServerProcess> ready;
  {
    std::lock_guard lock(entry->runtime_mutex);
    // Until the server is through its handshake only the record changes; the start replays it.
    if (entry->runtime.process && entry->runtime.process->handshake_done.load() &&
        server_process_alive(*entry->runtime.process))
      ready = entry->runtime.process;
    auto [it, created] = entry->runtime.documents.try_emplace(utf8_lossy(path));
    OpenDocument& doc = it->second;
    if (created) doc = OpenDocument{uri, "", 0, false, *language};
    doc.language = *language;
    if (doc.open) {
      if (doc.text != text) {
        doc.text = text;
        doc.version = doc.version == std::numeric_limits<std::int32_t>::max() ? doc.version : doc.version + 1;
        Json params = Json::object();
        params["contentChanges"] = Json::array({Json{{"text", text}}});
        params["textDocument"] = Json{{"uri", doc.uri}, {"version", doc.version}};
        notification.emplace("textDocument/didChange", std::move(params));
      }
    } else {
      doc.text = text;
      doc.version = 1;
      doc.open = true;
      notification.emplace("textDocument/didOpen", did_open_params(doc.uri, doc.language, 1, text));
    }
  }
  if (!ready) {
    try {
      ensure_server_started(entry, StartUse::Automatic);
    } catch (const AppError&) {
    }
    return;
  }
  if (notification) {
    try {
      notify_to(*ready, notification->first, std::move(notification->second));
    } catch (const AppError&) {
    }
  }
}

void close_document(const LspManager& manager, const std::string& path) {
  auto entry = find_server_for_path(manager, path);
  if (!entry) return;
  std::optional<std::string> uri;
  {
    std::lock_guard lock(entry->runtime_mutex);
    auto it = entry->runtime.documents.find(utf8_lossy(path));
    if (it != entry->runtime.documents.end() && it->second.open) {
      it->second.open = false;
      uri = it->second.uri;
    }
  }
  if (!uri) return;
  try {
    send_notification(*entry, "textDocument/didClose", uri_only(*uri));
  } catch (const AppError&) {
  }
}

void notify_document_saved(const LspManager& manager, const std::string& path) {
  if (auto entry = find_server_for_path(manager, path)) send_did_save(*entry, path);
}

void send_did_save(LspServerEntry& entry, const std::string& path) {
  std::optional<std::string> uri;
  {
    std::lock_guard lock(entry.runtime_mutex);
    auto it = entry.runtime.documents.find(utf8_lossy(path));
    if (it != entry.runtime.documents.end()) uri = it->second.uri;
  }
  if (!uri) return;
  try {
    send_notification(entry, "textDocument/didSave", uri_only(*uri));
  } catch (const AppError&) {
  }
}

// ---- diagnostics and the snapshot -----------------------------------------------------------

void take_published_diagnostics(LspServerEntry& entry, const Json& params) {
  std::string path_text;
  std::vector<LspDiagnostic> converted;
  try {
    wire::expect_object(params, "params");
    const std::string uri = wire::text(wire::require(params, "uri"), "uri");
    const Json& list = wire::require(params, "diagnostics");
    if (!list.is_array()) return;
    if (const Json* version = wire::find(params, "version"); version != nullptr && !version->is_null())
      (void)wire::integer(*version, "version");
    const std::string path = file_uri_to_path(uri);
    // Only the workspace's own files: a server may report on anything it read.
    const std::string normal = normalised_path(path);
    if (std::none_of(entry.diagnostic_roots.begin(), entry.diagnostic_roots.end(),
                     [&](const std::string& root) { return lies_inside(normal, root); }))
      return;
    path_text = utf8_lossy(path);
    converted.reserve(std::min(list.size(), kMaxDiagnosticsPerFile));
    for (const Json& d : list) {
      if (converted.size() == kMaxDiagnosticsPerFile) break;
      wire::expect_object(d, "diagnostic");
      LspDiagnostic out;
      out.path = path_text;
      out.range = from_lsp_range(wire::require(d, "range"));
      out.severity = DiagnosticSeverity::Warning;
      if (const Json* sev = wire::find(d, "severity"); sev != nullptr && !sev->is_null()) {
        switch (wire::integer(*sev, "severity")) {
          case 1: out.severity = DiagnosticSeverity::Error; break;
          case 3: out.severity = DiagnosticSeverity::Info; break;
          case 4: out.severity = DiagnosticSeverity::Hint; break;
          default: break;
        }
      }
      out.message = wire::text(wire::require(d, "message"), "message");
      if (const Json* source = wire::find(d, "source"); source != nullptr && !source->is_null())
        out.source = wire::text(*source, "source");
      if (const Json* code = wire::find(d, "code"); code != nullptr && !code->is_null()) {
        if (code->is_string()) {
          out.code = code->get<std::string>();
        } else {
          const std::int64_t n = wire::integer(*code, "code");
          if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return;
          out.code = std::to_string(n);
        }
      }
      converted.push_back(std::move(out));
    }
  } catch (const AppError&) {
    return;  // not the protocol's form: ignored
  }
  {
    std::lock_guard lock(entry.runtime_mutex);
    auto& kept = entry.runtime.diagnostics;
    kept.erase(path_text);
    std::size_t total = 0;
    for (const auto& [other, list] : kept) total += list.size();
    // Past the server's bound a file's list is cut short; it comes whole again when the server
    // publishes for that file once others have been cleared.
    const std::size_t room = total >= kMaxDiagnosticsPerServer ? 0 : kMaxDiagnosticsPerServer - total;
    if (converted.size() > room) converted.resize(room);
    if (!converted.empty()) kept[path_text] = std::move(converted);
  }
  notify(entry);
}

LspSnapshot build_lsp_snapshot(const std::map<std::string, std::shared_ptr<LspServerEntry>>& servers) {
  LspSnapshot snapshot;
  for (const auto& [id, entry] : servers) {
    std::lock_guard lock(entry->runtime_mutex);
    snapshot.statuses.push_back(entry->runtime.status);
    for (const auto& [path, list] : entry->runtime.diagnostics)
      snapshot.diagnostics.insert(snapshot.diagnostics.end(), list.begin(), list.end());
  }
  std::stable_sort(snapshot.statuses.begin(), snapshot.statuses.end(),
                   [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
  std::stable_sort(snapshot.diagnostics.begin(), snapshot.diagnostics.end(), [](const auto& a, const auto& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.range.start.line != b.range.start.line) return a.range.start.line < b.range.start.line;
    return a.range.start.column < b.range.start.column;
  });
  return snapshot;
}

}  // namespace mivo::lsp
