#include "terminal/terminal_manager.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "terminal/pty.hpp"

namespace mivo::terminal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 4096;
// Input the shell has not taken yet; beyond this a write is refused rather than growing
// without bound behind a shell that never reads.
constexpr std::size_t kMaxPendingInput = 16u << 20;
// Output is handed on once per frame...
constexpr auto kFrame = std::chrono::milliseconds(16);
// ...or sooner once a batch holds this many bytes: a frame's output may be several batches,
// each small enough to be escaped, copied and parsed in cache.
constexpr std::size_t kMaxBatch = 64u << 10;
// ...and, for a consumer that acknowledges, with at most this many UTF-16 code units not yet
// acknowledged: enough to keep a consumer busy while its acknowledgement of the output before
// is on its way back, when a round trip takes a few frames.
constexpr std::uint64_t kWindow = 4u << 20;
// What is still read once the shell has ended: what it wrote last, not a background job's flood.
constexpr std::size_t kFinalDrain = 1u << 20;
// How long the exit watcher waits for the I/O thread to hand on the last output.
constexpr auto kLastOutputWait = std::chrono::seconds(2);

// What the session's I/O thread shares with the commands and the exit watcher: input on its
// way to the shell, the acknowledgement count and the end of the shell. Writers append and wake
// the thread, which writes as the terminal accepts it, so no writer ever waits for the shell.
struct IoChannel {
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::string pending;
  bool closed = false;           // the I/O thread no longer takes input
  bool finished = false;         // the I/O thread has handed on its last output
  bool shell_ended = false;      // the watcher has seen the shell end: drain and stop
  bool paced = false;            // the consumer acknowledges output
  std::uint64_t emitted = 0;     // UTF-16 code units handed on
  std::uint64_t acknowledged = 0;
  Fd wake;  // eventfd

  void notify() const {
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    (void)ignored;
  }
};

// Whether a process has a handler of its own for SIGHUP (false when that cannot be read).
bool catches_hang_up(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    try {
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGHUP - 1)) & 1;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

// The shell's process. `reaped` is set, under the mutex, in the same step that reaps it, so
// a signal never reaches a process id that may already belong to someone else.
struct ChildProcess {
  std::mutex mutex;
  pid_t pid = -1;
  bool reaped = false;
  bool hang_up_caught = false;  // a hang-up went to the shell while it had a handler for it

  // SIGHUP to the shell's own process and nothing stronger: what becomes of its jobs is the
  // shell's affair (bash hangs up those it still knows; nohup and disowned ones live on).
  // A shell that has already ended has been hung up as far as anyone can tell.
  //
  // One hang-up is one signal, as from a terminal that goes away once: while the shell still
  // handles SIGHUP itself after one was sent, another is not sent. (Bash, signalled a second
  // time before it has finished with the first, ends at once without hanging up its jobs.) A
  // shell that ignores SIGHUP, or has left it to the default, gets it every time.
  void hang_up() {
    std::lock_guard lock(mutex);
    if (reaped) return;
    const bool catches = catches_hang_up(pid);
    if (hang_up_caught && catches) return;
    if (::kill(pid, SIGHUP) != 0) {
      if (errno == ESRCH) return;
      throw AppError::from_errno(errno);
    }
    hang_up_caught = catches;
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

int poll_timeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
}

// The session's I/O thread: reads the shell's output, decodes it and hands it to the callback
// in batches at most once per frame; writes queued input as the terminal takes it. Stops
// reading while a pacing consumer has a window of output unacknowledged. Ends at end of file,
// on a read error, or when the shell has ended (after reading what the shell wrote last): jobs
// that still hold the terminal keep it no longer.
void run_terminal_io(Fd io, std::shared_ptr<IoChannel> channel, OutputCallback on_output, std::uint64_t id) {
  ::fcntl(io.get(), F_SETFL, ::fcntl(io.get(), F_GETFL) | O_NONBLOCK);
  Utf8Decoder decoder;
  std::string writing;  // taken from the queue, not yet accepted by the terminal
  std::string batch;    // decoded output not yet handed on
  batch.reserve(kMaxBatch + kReadSize);
  std::uint64_t batch_units = 0;
  Clock::time_point last_emit{};
  std::vector<char> buf(kReadSize);

  auto emit = [&] {
    if (batch.empty()) return;
    {
      std::lock_guard lock(channel->mutex);
      channel->emitted += batch_units;
    }
    on_output(TerminalOutput{id, std::move(batch)});
    batch = std::string();
    batch.reserve(kMaxBatch + kReadSize);
    batch_units = 0;
    last_emit = Clock::now();
  };
  auto take = [&](std::size_t n) {
    std::string text = decoder.decode(std::string_view(buf.data(), n));
    batch_units += utf16_length(text);
    batch += text;
  };
  // Reads what the terminal holds now, up to `limit` bytes; false at end of file or error.
  auto drain = [&](std::size_t limit) {
    for (std::size_t got = 0; got < limit;) {
      const ssize_t n = ::read(io.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && errno == EAGAIN;
      take(static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    return true;
  };

  bool hung_up = false;  // the terminal reported a hang-up while reading was held back
  for (;;) {
    bool ended;
    std::size_t room = kMaxBatch - std::min(batch.size(), kMaxBatch);  // bytes that may be read now
    {
      std::lock_guard lock(channel->mutex);
      if (writing.empty()) writing.swap(channel->pending);
      ended = channel->shell_ended;
      if (channel->paced) {
        const std::uint64_t in_flight = channel->emitted - channel->acknowledged + batch_units;
        // A byte is at least one code unit, so this never reads past the window by more than a read.
        room = in_flight >= kWindow ? 0 : std::min<std::uint64_t>(room, kWindow - in_flight);
      }
    }
    if (ended) {
      drain(kFinalDrain);
      break;
    }
    const bool may_read = room > 0;
    if (may_read) hung_up = false;
    const short master_events = static_cast<short>((may_read ? POLLIN : 0) | (writing.empty() ? 0 : POLLOUT));
    // A hung-up terminal reports so without being asked; while nothing may be read, only
    // input and acknowledgements are waited for.
    const bool watch_master = master_events != 0 && !(hung_up && !may_read);
    pollfd fds[2] = {{watch_master ? io.get() : -1, master_events, 0}, {channel->wake.get(), POLLIN, 0}};
    int timeout = -1;
    if (!batch.empty()) timeout = poll_timeout(Clock::now(), last_emit + kFrame);
    if (!batch.empty() && !may_read) timeout = 0;  // a full batch goes out at once
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(channel->wake.get(), &count, sizeof count);
      (void)ignored;
    }
    if (!writing.empty() && (fds[0].revents & POLLOUT)) {
      const ssize_t n = ::write(io.get(), writing.data(), writing.size());
      if (n > 0) {
        writing.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing.clear();  // the terminal is gone; the read sees it too
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!may_read) {
        hung_up = true;
      } else if (!drain(room)) {
        break;
      }
    }
    // The batch goes out once a frame, or at once when nothing more may join it.
    if (!batch.empty() && (!may_read || batch.size() >= kMaxBatch || Clock::now() >= last_emit + kFrame)) emit();
  }
  batch += decoder.finish();
  batch_units = utf16_length(batch);
  emit();
  io.reset();
  {
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
    channel->finished = true;
    channel->pending.clear();
    channel->finished_cv.notify_all();
  }
}

}  // namespace

class TerminalSession {
 public:
  TerminalSession(Fd master, std::shared_ptr<IoChannel> writer, std::shared_ptr<ChildProcess> killer)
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

  void acknowledge(std::uint64_t units) {
    {
      std::lock_guard lock(writer_->mutex);
      writer_->paced = true;
      writer_->acknowledged = std::min(writer_->emitted, writer_->acknowledged + units);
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

  // Hangs up the shell. The terminal stays open: the shell that is hung up takes the signal
  // while its input is still there, as bash needs to hang up its own jobs before it ends (met
  // with the end of its input first, it ends as at an exit and leaves them running). A shell
  // that ignores the hang-up goes on with its terminal as before.
  void close() {
    std::lock_guard lock(killer_mutex_);
    killer_->hang_up();
  }

 private:
  // Destroyed in reverse: the master first, then the writer, then the killer.
  std::mutex killer_mutex_;
  std::shared_ptr<ChildProcess> killer_;
  std::mutex writer_mutex_;
  std::shared_ptr<IoChannel> writer_;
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
  static std::vector<std::shared_ptr<TerminalSession>> all(TerminalManager& m) {
    std::vector<std::shared_ptr<TerminalSession>> sessions;
    std::lock_guard lock(m.mutex_);
    sessions.reserve(m.sessions_.size());
    for (const auto& [id, session] : m.sessions_) sessions.push_back(session);
    return sessions;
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

// The exit watcher: waits for the shell to end without reaping it, then reaps it and marks it
// reaped in one step under the killer's lock (so that a hang-up never reaches a process that
// took its id), removes the session at once, lets the I/O thread hand on the last output and
// end, and reports the exit. The jobs the shell leaves are not touched.
void watch_terminal_exit(std::shared_ptr<TerminalManager> manager, std::uint64_t id,
                         std::shared_ptr<ChildProcess> child, std::shared_ptr<IoChannel> channel,
                         ExitCallback on_exit) {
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
  {
    std::unique_lock lock(channel->mutex);
    channel->shell_ended = true;
    channel->notify();
    channel->finished_cv.wait_for(lock, kLastOutputWait, [&] { return channel->finished; });
  }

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
  for (const auto& session : ManagerAccess::all(*this)) {
    try {
      session->close();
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
  auto channel = std::make_shared<IoChannel>();
  channel->wake = make_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "cannot take the terminal's writer");
  auto child = std::make_shared<ChildProcess>();

  CommandSpec spec;
  spec.program = choose_shell();
  spec.env = shell_environment({{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}});
  spec.cwd = std::move(cwd);
  try {
    child->pid = spawn_on_pty(spec, pty.slave.get());
  } catch (const PtyError& e) {
    throw io_error(e);
  }
  pty.slave.reset();

  auto session = std::make_shared<TerminalSession>(std::move(pty.master), channel, child);
  const std::uint64_t id = ManagerAccess::insert(*manager, std::move(session));

  start_detached([io = std::move(io), channel, cb = std::move(on_output), id]() mutable {
    run_terminal_io(std::move(io), std::move(channel), std::move(cb), id);
  });
  start_detached([manager, id, child, channel, cb = std::move(on_exit)]() mutable {
    watch_terminal_exit(std::move(manager), id, std::move(child), std::move(channel), std::move(cb));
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

void acknowledge_terminal_output(TerminalManager& manager, std::uint64_t id, std::uint64_t units) {
  terminal_session(manager, id)->acknowledge(units);
}

void kill_terminal_session(TerminalManager& manager, std::uint64_t id) { terminal_session(manager, id)->close(); }

}  // namespace mivo::terminal
