/*
 * Sets up pseudo-terminals and shell processes on Linux. open_pty returns a master/slave pair of
 * owned Fd handles sized to the window, and shell_environment and choose_shell prepare what
 * spawn_on_pty is given. spawn_on_pty forks a child that takes the slave as its controlling
 * terminal and stdio, then execs the program, reporting a failure back through a close-on-exec
 * pipe. Utf8Decoder turns chunks read from the master into valid UTF-8, carrying an unfinished
 * sequence between calls. Errors surface as PtyError with the strerror text and errno.
 */
#include "terminal/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The process's own environment array, which shell_environment copies.
extern char** environ;

namespace mivo::terminal {

namespace {

// Produces "what: description (os error N)" for an errno value.
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

[[noreturn]] void fail(const char* what, int err) { throw PtyError(errno_text(what, err)); }

// Returns false for a null, empty, missing or non-regular path such as a directory, so
// choose_shell skips a SHELL that names one.
bool is_regular_file(const char* path) {
  struct stat st {};
  return path != nullptr && *path != '\0' && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

winsize make_winsize(std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  return ws;
}

}  // namespace

// The source is left at -1 so that its destructor does not close the descriptor now owned here.
// The self check stops a self-move from closing its own descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

// Safe to repeat: after the first call fd_ is -1 and nothing more is closed.
void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// O_NOCTTY keeps this process from taking either end as its controlling terminal; the child takes
// the slave later with TIOCSCTTY. If a step throws, the Fds already stored in pair close as it
// unwinds.
PtyPair open_pty(std::uint16_t rows, std::uint16_t cols) {
  PtyPair pair;
  pair.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) fail("cannot open a pseudo-terminal", errno);
  if (::grantpt(pair.master.get()) != 0) fail("cannot grant the pseudo-terminal", errno);
  if (::unlockpt(pair.master.get()) != 0) fail("cannot unlock the pseudo-terminal", errno);
  char name[128];
  // ptsname_r returns its error number instead of setting errno, hence err is passed on.
  if (int err = ::ptsname_r(pair.master.get(), name, sizeof name); err != 0) fail("cannot name the pseudo-terminal", err);
  pair.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) fail("cannot open the pseudo-terminal's slave", errno);
  winsize ws = make_winsize(rows, cols);
  if (::ioctl(pair.master.get(), TIOCSWINSZ, &ws) != 0) fail("cannot size the pseudo-terminal", errno);
  return pair;
}

void resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize ws = make_winsize(rows, cols);
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) fail("cannot resize the pseudo-terminal", errno);
}

// Copies the current environment and adds SHELL from the user's password entry only when it is
// absent. Each override then removes every entry with that name and appends name=value, so a later
// override of the same name wins: {TERM,a} then {TERM,b} leave a single TERM=b at the end.
std::vector<std::string> shell_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  bool has_shell = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("SHELL=")) has_shell = true;
    env.emplace_back(text);
  }
  if (!has_shell) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; a 16384-byte buffer is used then.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_shell != nullptr && *found->pw_shell != '\0')
      env.push_back(std::string("SHELL=") + found->pw_shell);
  }
  for (const auto& [name, value] : overrides) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// A SHELL naming a regular file comes first, then zsh, bash and sh in that order; /bin/sh is
// returned even if the checks all failed.
std::string choose_shell() {
  if (const char* shell = std::getenv("SHELL"); is_regular_file(shell)) return shell;
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"})
    if (is_regular_file(candidate)) return candidate;
  return "/bin/sh";
}

// Returns the pid only once the child has exec'd or reported failure. The parent blocks on the
// pipe, whose read returns 0 when a successful exec closes the write end; on a failure report it
// reaps the child and throws.
pid_t spawn_on_pty(const CommandSpec& spec, int slave) {
  // Everything the child needs is laid out before the fork: after it, only async-signal-safe
  // calls run until exec.
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(spec.program.c_str()), nullptr};
  const char* cwd = spec.cwd.c_str();

  // The child reports a failed chdir or exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("cannot spawn the shell", errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Blocked around the fork so that no handler of this process runs in the child before the
  // dispositions are reset.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    int stage = 0;
    int err = 0;
    // setsid makes the child a session leader with no terminal, which TIOCSCTTY needs before it
    // can make the slave the controlling terminal.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
      err = errno;
    } else if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) {
      err = errno;
    } else {
      if (slave > 2) ::close(slave);
      // Whatever else this process had open without close-on-exec stays out of the shell.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      // stage records how far the child got: 0 means the attach or a dup2 failed, 1 means chdir
      // failed and 2 means exec failed. The parent maps each to its message.
      stage = 1;
      if (::chdir(cwd) != 0) {
        err = errno;
      } else {
        stage = 2;
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv, envp.data());
        err = errno;
      }
    }
    int message[2] = {stage, err};
    // A failed write is ignored; the child exits with 127 either way.
    ssize_t ignored = ::write(report[1], message, sizeof message);
    (void)ignored;
    ::_exit(127);
  }
  // errno is saved straight after fork, so that restoring the mask cannot change what is reported.
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) fail("cannot spawn the shell", fork_errno);

  // The parent closes its copy of the write end; without this the read below would never see end
  // of file after a successful exec.
  report_write.reset();
  int message[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report_read.get(), message, sizeof message);
  } while (got < 0 && errno == EINTR);
  // Only a full two-int message means failure; end of file means the exec succeeded.
  if (got == static_cast<ssize_t>(sizeof message)) {
    ::waitpid(pid, nullptr, 0);
    const char* what = message[0] == 0   ? "cannot attach the shell to the pseudo-terminal"
                       : message[0] == 1 ? "cannot enter the working directory"
                                         : "cannot execute the shell";
    fail(what, message[1]);
  }
  return pid;
}

// Bytes carried from the previous call are put before the new input. ASCII runs and valid
// sequences are copied, and a valid but unfinished tail waits in carry_. For example, "a\xE2\x82"
// returns "a" and carries two bytes, and a following "\xAC" completes the euro sign.
std::string Utf8Decoder::decode(std::string_view input) {
  std::string bytes;
  std::string_view in = input;
  if (!carry_.empty()) {
    bytes = std::move(carry_);
    carry_.clear();
    bytes.append(input);
    in = bytes;
  }
  std::string out;
  out.reserve(in.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      // Copy the ASCII run in one go.
      std::size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      out.append(in.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1 and F5..FF never start a sequence. The lo/hi bounds on the second byte reject
    // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement, 3);
      ++i;
      continue;
    }
    std::size_t k = 1;  // bytes of the sequence that are valid so far
    bool bad = false;
    while (k <= need) {
      if (i + k >= n) break;  // ran out of input: incomplete so far
      const unsigned char b = p[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        bad = true;
        break;
      }
      ++k;
    }
    if (!bad && k <= need) {
      // A valid prefix at the end of the input: wait for the rest.
      carry_.assign(in.data() + i, n - i);
      break;
    }
    // The lead byte and the valid continuations before the bad byte become one U+FFFD. Scanning
    // resumes at the offending byte, since it may start a new character.
    if (bad) {
      out.append(kReplacement, 3);
      i += k;
      continue;
    }
    out.append(in.data() + i, need + 1);
    i += need + 1;
  }
  return out;
}

// Call at end of stream: a carried partial sequence becomes a single U+FFFD and the decoder is
// empty again.
std::string Utf8Decoder::finish() {
  if (carry_.empty()) return {};
  carry_.clear();
  return "\xEF\xBF\xBD";
}

// Counts each non-continuation byte once and each four-byte lead twice. "a", "é" (2 bytes) and
// U+1F600 (4 bytes) give 1 + 1 + 2 = 4 units.
std::uint64_t utf16_length(std::string_view text) {
  std::uint64_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;  // one per character...
    if (c >= 0xF0) ++units;           // ...and a second for those beyond the basic plane
  }
  return units;
}

// sigdescr_np is glibc's signal description; a number it does not know gives "Signal N".
std::string signal_text(int sig) {
  if (const char* text = ::sigdescr_np(sig); text != nullptr) return text;
  return "Signal " + std::to_string(sig);
}

}  // namespace mivo::terminal
