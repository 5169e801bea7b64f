#include "terminal/terminal_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "terminal/pty.hpp"

namespace mivo::terminal {

namespace {

constexpr std::size_t kReadSize = 4096;
// Input the shell has not taken yet; beyond this a write is refused rather than growing
// without bound behind a shell that never reads.
constexpr std::size_t kMaxPendingInput = 16u << 20;

// Input on its way to the shell. Writers append and wake the I/O thread, which writes as the
// terminal accepts it, so no writer ever waits for the shell.
struct InputQueue {
  std::mutex mutex;
  std::string pending;
  bool closed = false;  // the I/O thread has ended
  Fd wake;              // eventfd

  void notify() const {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }
};

// The shell's process. `reaped` is set, under the mutex, in the same step that reaps it, so
// a hang-up never reaches a process id that may already belong to someone else.
struct ChildProcess {
  std::mutex mutex;
  pid_t pid = -1;
  bool reaped = false;

  void hang_up() {
    std::lock_guard lock(mutex);
    if (reaped) throw AppError::from_errno(ESRCH);
    if (::kill(pid, SIGHUP) != 0) throw AppError::from_errno(errno);
  }
};

template <class F>
void start_detached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (...) {
    std::abort();
  }
}

AppError io_error(const PtyError& e) { return AppError(ErrorKind::IoError, e.what()); }

Fd make_fd(int fd, const char* what) {
  if (fd < 0) throw AppError(ErrorKind::IoError, std::string(what) + ": " + std::strerror(errno));
  return Fd(fd);
}

// The session's I/O thread: reads the shell's output in pieces of at most 4096 bytes and
// hands each decoded piece to the callback, and writes queued input as the terminal takes it.
// Ends silently at end of file or on a read error.
void read_terminal_output(Fd io, std::shared_ptr<InputQueue> input, OutputCallback on_output, std::uint64_t id) {
  ::fcntl(io.get(), F_SETFL, ::fcntl(io.get(), F_GETFL) | O_NONBLOCK);
  Utf8Decoder decoder;
  std::string writing;  // taken from the queue, not yet accepted by the terminal
  std::vector<char> buf(kReadSize);
  for (;;) {
    if (writing.empty()) {
      std::lock_guard lock(input->mutex);
      writing.swap(input->pending);
    }
    pollfd fds[2] = {{io.get(), static_cast<short>(POLLIN | (writing.empty() ? 0 : POLLOUT)), 0},
                     {input->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(input->wake.get(), &count, sizeof count);
      (void)ignored;
    }
    if (!writing.empty() && (fds[0].revents & POLLOUT)) {
      const ssize_t n = ::write(io.get(), writing.data(), writing.size());
      if (n > 0) {
        writing.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing.clear();  // the terminal is gone; the read below sees it too
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(io.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      std::string text = decoder.decode(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (!text.empty()) on_output(TerminalOutput{id, std::move(text)});
    }
  }
  std::lock_guard lock(input->mutex);
  input->closed = true;
  input->pending.clear();
}

}  // namespace

class TerminalSession {
 public:
  TerminalSession(Fd master, std::shared_ptr<InputQueue> writer, std::shared_ptr<ChildProcess> killer)
      : killer_(std::move(killer)), writer_(std::move(writer)), master_(std::move(master)) {}

  void write(std::string_view data) {
    std::lock_guard session_lock(writer_mutex_);
    if (data.empty()) return;
    {
      std::lock_guard lock(writer_->mutex);
      if (writer_->closed) throw AppError::from_errno(EIO);
      if (writer_->pending.size() + data.size() > kMaxPendingInput)
        throw AppError(ErrorKind::IoError, "The shell is not reading its input; the input queue is full");
      writer_->pending.append(data);
    }
    writer_->notify();
  }

  void resize(std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard lock(master_mutex_);
    try {
      resize_pty(master_.get(), rows == 0 ? 1 : rows, cols == 0 ? 1 : cols);
    } catch (const PtyError& e) {
      throw io_error(e);
    }
  }

  void hang_up() {
    std::lock_guard lock(killer_mutex_);
    killer_->hang_up();
  }

 private:
  // Destroyed in reverse: the master first, then the writer, then the killer.
  std::mutex killer_mutex_;
  std::shared_ptr<ChildProcess> killer_;
  std::mutex writer_mutex_;
  std::shared_ptr<InputQueue> writer_;
  std::mutex master_mutex_;
  Fd master_;
};

struct ManagerAccess {
  static std::uint64_t insert(TerminalManager& m, std::shared_ptr<TerminalSession> session) {
    const std::uint64_t id = m.next_id_.fetch_add(1) + 1;
    std::lock_guard lock(m.mutex_);
    m.sessions_.emplace(id, std::move(session));
    return id;
  }
  static std::shared_ptr<TerminalSession> find(TerminalManager& m, std::uint64_t id) {
    std::lock_guard lock(m.mutex_);
    auto it = m.sessions_.find(id);
    return it == m.sessions_.end() ? nullptr : it->second;
  }
  static void remove(TerminalManager& m, std::uint64_t id) {
    std::shared_ptr<TerminalSession> removed;  // destroyed after the lock is released
    std::lock_guard lock(m.mutex_);
    auto it = m.sessions_.find(id);
    if (it == m.sessions_.end()) return;
    removed = std::move(it->second);
    m.sessions_.erase(it);
  }
};

namespace {

// The exit watcher: waits for the shell without reaping it, then reaps it and marks it
// reaped in one step under the killer's lock, removes the session and reports the exit.
void watch_terminal_exit(std::shared_ptr<TerminalManager> manager, std::uint64_t id,
                         std::shared_ptr<ChildProcess> child, ExitCallback on_exit) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  int wait_error = 0;
  {
    std::lock_guard lock(child->mutex);
    pid_t got;
    do {
      got = ::waitpid(child->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) wait_error = errno;
    child->reaped = true;
  }
  ManagerAccess::remove(*manager, id);

  TerminalExit exit{id, 1, std::nullopt, false};
  if (wait_error != 0) {
    exit.signal = std::string(std::strerror(wait_error));
  } else if (WIFEXITED(status)) {
    exit.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit.signal = signal_text(WTERMSIG(status));
  }
  exit.success = !exit.signal && exit.exit_code == 0;
  on_exit(std::move(exit));
}

}  // namespace

TerminalManager::~TerminalManager() { kill_all(); }

std::size_t TerminalManager::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void TerminalManager::kill_all() {
  std::vector<std::shared_ptr<TerminalSession>> all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  for (const auto& session : all) {
    try {
      session->hang_up();
    } catch (const AppError&) {
    }
  }
}

std::uint64_t create_terminal_session(const std::shared_ptr<TerminalManager>& manager, std::string cwd,
                                      OutputCallback on_output, ExitCallback on_exit) {
  PtyPair pty;
  try {
    pty = open_pty(24, 80);
  } catch (const PtyError& e) {
    throw io_error(e);
  }
  // Everything that can fail is made before the shell starts, so a failure leaves no process.
  Fd io = make_fd(::fcntl(pty.master.get(), F_DUPFD_CLOEXEC, 0), "cannot take the terminal's reader");
  auto input = std::make_shared<InputQueue>();
  input->wake = make_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "cannot take the terminal's writer");

  CommandSpec spec;
  spec.program = choose_shell();
  spec.env = shell_environment({{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
  spec.cwd = std::move(cwd);
  auto child = std::make_shared<ChildProcess>();
  try {
    child->pid = spawn_on_pty(spec, pty.slave.get());
  } catch (const PtyError& e) {
    throw io_error(e);
  }
  pty.slave.reset();

  auto session = std::make_shared<TerminalSession>(std::move(pty.master), input, child);
  const std::uint64_t id = ManagerAccess::insert(*manager, std::move(session));

  start_detached([io = std::move(io), input, cb = std::move(on_output), id]() mutable {
    read_terminal_output(std::move(io), std::move(input), std::move(cb), id);
  });
  start_detached([manager, id, child, cb = std::move(on_exit)]() mutable {
    watch_terminal_exit(std::move(manager), id, std::move(child), std::move(cb));
  });
  return id;
}

std::shared_ptr<TerminalSession> terminal_session(TerminalManager& manager, std::uint64_t id) {
  auto session = ManagerAccess::find(manager, id);
  if (!session) throw AppError(ErrorKind::Unknown, "Terminal session " + std::to_string(id) + " is not available");
  return session;
}

void write_terminal_input(TerminalManager& manager, std::uint64_t id, std::string_view data) {
  terminal_session(manager, id)->write(data);
}

void resize_terminal_session(TerminalManager& manager, std::uint64_t id, std::uint16_t cols, std::uint16_t rows) {
  terminal_session(manager, id)->resize(cols, rows);
}

void kill_terminal_session(TerminalManager& manager, std::uint64_t id) { terminal_session(manager, id)->hang_up(); }

}  // namespace mivo::terminal
