#pragma once
// The pseudo-terminal facility under the terminal sessions: a master/slave pair, a shell
// spawned on the slave, and the shell's exit. Every descriptor it opens is close-on-exec.
// Failures throw PtyError with a text for the page.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivo::terminal {

struct PtyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct PtyPair {
  Fd master;
  Fd slave;
};

// Opens a pair of the given size in rows and columns (pixel sizes 0).
PtyPair open_pty(std::uint16_t rows, std::uint16_t cols);

// Resizes the terminal behind `master`.
void resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// What to run on the slave.
struct CommandSpec {
  std::string program;                 // run with argv = {program}
  std::vector<std::string> env;        // NAME=value entries
  std::string cwd;
};

// The process's environment with `overrides` (NAME, value) put on top; a missing SHELL is
// taken from the user's account entry first.
std::vector<std::string> shell_environment(const std::vector<std::pair<std::string, std::string>>& overrides);

// Forks and executes the command on `slave` as a session leader whose controlling terminal
// is the slave. The child gets default signal dispositions and an empty signal mask; between
// fork and exec it makes only async-signal-safe calls. Failures to change directory or to
// execute are reported here, not as an exit of the child.
pid_t spawn_on_pty(const CommandSpec& spec, int slave);

// The shell to run: $SHELL when it names a regular file, else the first regular file among
// /bin/zsh, /bin/bash, /bin/sh, else /bin/sh.
std::string choose_shell();

// Decodes a byte stream as UTF-8 in pieces: a sequence split between two pieces is kept back
// and completed by the next one; invalid bytes become U+FFFD (one per maximal invalid part).
class Utf8Decoder {
 public:
  std::string decode(std::string_view bytes);
  // The end of the stream: a sequence still kept back becomes one U+FFFD.
  std::string finish();

 private:
  std::string carry_;
};

// The length of valid UTF-8 text in UTF-16 code units, as the page counts it.
std::uint64_t utf16_length(std::string_view text);

// The C library's text for a signal, or "Signal N".
std::string signal_text(int sig);

}  // namespace mivo::terminal
