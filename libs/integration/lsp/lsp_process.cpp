// The life of a server process: finding and checking the program, the launch (with search lists
// that lead nowhere into the workspace) and its four threads, the "initialize" handshake and the
// replay of open documents, a failed start, the exit watcher, marking a server failed with the
// restart that follows (with its growing pause and its limit), and stopping every server of a
// workspace.
//
// Locks: a start holds the entry's start_lock throughout, and takes runtime inside it briefly;
// the liveness check and the kill take the process's child lock briefly, inside runtime where
// they are called with it. start_mutex is taken alone or inside start_lock, never with runtime.
// The listener runs with no runtime lock held. Waiting for a child's exit holds no lock.

#include "lsp/lsp_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lsp/lsp_internal.hpp"
#include "mivo/model/fsutil.hpp"
#include "mivo/model/json.hpp"
#include "mivo/model/paths.hpp"
#include "mivo/model/spawn.hpp"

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

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---- the threads of a process besides its wire ------------------------------------------------

void read_server_stderr(int fd) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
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

// ---- the program and its launch ----------------------------------------------------------------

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

// ---- search lists ------------------------------------------------------------------------------

// The variables that name places code is loaded from, with the separators their readers split
// at. A bare name (no "/") in a library list is looked up in the library folders, never in the
// working folder; anywhere else an entry must be an absolute path.
struct SearchList {
  std::string_view name;
  std::string_view separators;
  bool bare_names;
};
constexpr SearchList kSearchLists[] = {
    {"PATH", ":", false},              // programs, and a script's interpreter ("#!/usr/bin/env node")
    {"LD_LIBRARY_PATH", ":;", false},  // the loader's library folders
    {"LD_PRELOAD", " :", true},        // libraries the loader adds to every program
    {"LD_AUDIT", ":", true},
    {"NODE_PATH", ":", false},         // node's module folders
};

bool on_process_file_system(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// An absolute path with its links resolved, as realpath does, or empty when it does not resolve.
// A path that reaches into the process file system gives empty too: what "/proc/self/cwd" or
// "/dev/fd" leads to depends on the process that reads it, and the server runs in the workspace.
std::string resolved_here(std::string_view path) {
  if (!path.starts_with('/')) return {};
  std::vector<std::string> todo;  // the components still to walk, the next one last
  const auto push_components = [&todo](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t slash = std::min(text.find('/', at), text.size());
      if (slash > at) parts.emplace_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_components(path);
  std::string done = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done = parent_of(done);
      continue;
    }
    if (on_process_file_system(done)) return {};
    const std::string next = done == "/" ? "/" + part : done + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > 40) return {};
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    if (target.starts_with('/')) done = "/";
    push_components(target);
  }
  if (on_process_file_system(done)) return {};
  return done;
}

// The entries of a search list that the server may use, resolved: an entry that is empty,
// relative, missing or inside the workspace (links followed) is left out, since the server runs
// in the workspace and would otherwise load what the folder ships. Empty when none is left.
std::string kept_entries(const SearchList& list, std::string_view value, const std::string& root) {
  std::string kept;
  while (true) {
    const std::size_t sep = value.find_first_of(list.separators);
    const std::string_view entry = value.substr(0, sep);
    std::string use;
    if (list.bare_names && !entry.empty() && entry.find('/') == std::string_view::npos) {
      use = entry;
    } else {
      use = resolved_here(entry);
      // A resolved path with a separator in it would reach the reader as two entries.
      if (lies_inside(use, root) || use.find_first_of(list.separators) != std::string::npos ||
          use.find(':') != std::string::npos)
        use.clear();
    }
    if (!use.empty()) {
      if (!kept.empty()) kept.push_back(':');
      kept += use;
    }
    if (sep == std::string_view::npos) break;
    value.remove_prefix(sep + 1);
  }
  return kept;
}

// The workspace root with its links resolved: the server's working folder.
std::string resolved_root(const LspServerEntry& entry) {
  std::string root = resolved(entry.root);
  return root.empty() ? path_key(entry.root) : root;
}

// The configured command names a program by its bare name, found in an absolute PATH folder that
// lies outside the workspace: the configuration comes from the opened folder, so it may choose
// among installed servers but never point at a file of its own or elsewhere.
std::string find_program(const LspServerEntry& entry) {
  const std::string& command = entry.config.command;
  const std::string& name = entry.config.display_name;
  if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos)
    throw AppError(ErrorKind::LspConfigError, name + " is not allowed to launch " + path_display(command));
  const std::string root = resolved_root(entry);
  const char* path_var = std::getenv("PATH");
  if (path_var != nullptr) {
    // The folders of the server's own PATH (see server_environment).
    std::string_view dirs = path_var;
    while (true) {
      const std::size_t sep = dirs.find(':');
      std::string_view dir = dirs.substr(0, sep);
      const std::string usable = resolved_here(dir);
      if (!usable.empty() && !lies_inside(usable, root)) {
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

// The environment a server runs with: this program's own, but with search lists that lead
// nowhere into the workspace (see kept_entries). A list with nothing left is not passed at all:
// an empty PATH or LD_LIBRARY_PATH would mean the working folder again, and without PATH the
// system's default search path (absolute) applies.
std::vector<std::string> server_environment(const std::string& root) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const SearchList* list = nullptr;
    for (const SearchList& l : kSearchLists)
      if (text.size() > l.name.size() && text.starts_with(l.name) && text[l.name.size()] == '=') list = &l;
    if (list == nullptr) {
      env.emplace_back(text);
      continue;
    }
    const std::string kept = kept_entries(*list, text.substr(list->name.size() + 1), root);
    if (!kept.empty()) env.push_back(std::string(list->name) + "=" + kept);
  }
  return env;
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
  init_child_spawn_attributes(attributes);
  std::vector<std::string> args;
  args.push_back(program);
  for (const auto& a : plan.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = server_environment(resolved_root(entry));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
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
  // The server's own TypeScript, and one TypeScript server process: the default pair answers
  // from a syntax-only server until the project has loaded, so a rename, references or a
  // definition asked right after a file opens would see that file alone.
  params["initializationOptions"] = Json{{"tsserver", Json{{"path", plan.tsserver}, {"useSyntaxServer", "never"}}}};
  params["processId"] = static_cast<std::int64_t>(::getpid());
  params["rootUri"] = uri;
  params["trace"] = "off";
  params["workspaceFolders"] = Json::array({Json{{"name", folder}, {"uri", uri}}});
  return params;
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

// ---- the child -------------------------------------------------------------------------------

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
  // Each component's bytes escaped; the separators between them kept.
  for (const char ch : path_key(path)) {
    const auto b = static_cast<unsigned char>(ch);
    const bool escape = b <= 0x20 || b == '"' || b == '#' || b == '%' || b == '<' || b == '>' || b == '?' ||
                        b == '\\' || b == '`' || b == '{' || b == '}' || b >= 0x7F;
    if (escape) {
      uri.push_back('%');
      uri.push_back(hex[b >> 4]);
      uri.push_back(hex[b & 0xF]);
    } else {
      uri.push_back(ch);
    }
  }
  return uri;
}

// ---- starting --------------------------------------------------------------------------------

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

// Ends the start under way and tells everybody who waits for it how it went, each once, with no
// lock held.
void settle_start(LspServerEntry& entry, const std::optional<AppError>& failure) {
  std::vector<StartSettled> waiters;
  {
    std::lock_guard lock(entry.start_mutex);
    entry.start_in_flight = false;
    waiters.swap(entry.start_waiters);
  }
  for (StartSettled& settled : waiters) settled(failure);
}

// The start itself, on the thread that claimed it: launch, threads, handshake, replay.
void run_start(const std::shared_ptr<LspServerEntry>& entry, const LaunchPlan& plan) {
  const std::string& name = entry->config.display_name;
  std::lock_guard start(entry->start_lock);
  if (server_ready(*entry)) {
    // Another start (an explicit one during a restart's pause) got there first.
    settle_start(*entry, std::nullopt);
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
      replay_open_documents(entry->runtime, *process);
      entry->runtime.capabilities = std::move(capabilities);
      entry->runtime.status.state = LspServerState::Ready;
      entry->runtime.status.message = "Language intelligence ready";
      process->ready_since = std::chrono::steady_clock::now();
      process->handshake_done.store(true);
    }
  } catch (const AppError& error) {
    wind_up_failed_start(entry, error, ours);
    settle_start(*entry, error);
    return;
  }
  settle_start(*entry, std::nullopt);
  notify(*entry);
}

// Begins a start on its own thread unless one runs or the use may not begin one; true when this
// call began it. A `waiter` is kept, to be told how the start ends, whenever a start is under way
// when this returns (always, for an explicit use that does not fail at once).
bool begin_start(const std::shared_ptr<LspServerEntry>& entry, StartUse use, bool restart = false,
                 StartSettled* waiter = nullptr) {
  const auto keep_waiter = [&] {
    if (waiter != nullptr) entry->start_waiters.push_back(std::move(*waiter));
  };
  {
    std::lock_guard lock(entry->start_mutex);
    if (entry->start_in_flight) {
      keep_waiter();
      return false;
    }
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
    wind_up_failed_start(entry, error, nullptr);
    throw;
  }
  {
    std::lock_guard lock(entry->start_mutex);
    keep_waiter();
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

bool await_server_start(const std::shared_ptr<LspServerEntry>& entry, StartSettled settled) {
  const std::string& name = entry->config.display_name;
  if (!entry->config.enabled) throw unavailable(name + " is disabled in workspace settings");
  if (server_ready(*entry)) return true;
  if (entry->shutting_down.load()) throw unavailable(name + " stopped");
  // Kept under the same hold of start_mutex that finds or marks the start under way, so the
  // start cannot end between the two and leave the waiter untold.
  begin_start(entry, StartUse::Explicit, false, &settled);
  return false;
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
      // Waiting requests are told first: once the process is killed, its reader, which meets
      // the end of its output, would answer them "reader stopped".
      fail_pending_requests(*taken, unavailable(entry->config.display_name + " stopped"));
      try {
        kill_server_process(*taken);
      } catch (const AppError&) {
      }
    }
    notify(*entry);
  }
  // The last word of a stopped manager: nothing it queued may follow the next manager's news.
  close_pump(*manager.pump);
  (*manager.snapshot_callback)(build_lsp_snapshot(manager.servers));
}

}  // namespace mivo::lsp
