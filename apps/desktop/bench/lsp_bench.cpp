// The time the backend adds to a hover round trip: get_lsp_hover through the dispatcher against
// the scripted fake server, which answers at once. Prints the median and the 99th percentile of
// the whole round trip and, for reference, of the bare pipe exchange with the same fake
// (a framed request written and its answer read, no dispatcher, no manager).
//
//   mivo_lsp_bench [rounds]      (default 2000)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "blocking_pool.hpp"
#include "dispatcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Drops every event, so only the request path is timed.
class NullEmitter : public mivo::shell::Emitter {
 public:
  void emit(const std::string&, mivo::Json) override {}
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Samples come by value, so sorting leaves the caller's vector alone. The p99 index is clamped to
// the last sample: for 10 samples min(9, 990/100 = 9) = 9, for 2000 it is 1980.
void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", what, median, p99);
}

// The bare exchange: the fake on two pipes, one hover request at a time.
std::vector<double> bare_pipe(const std::string& program, int rounds) {
  // to feeds the child's stdin and from carries its stdout back. Each side closes the ends it does
  // not use, so closing to[1] later gives the fake end of file.
  int to[2], from[2];
  if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
  pid_t pid = ::fork();
  // Child side: 127 reports a failed exec, as a shell does.
  if (pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::close(to[1]);
    ::close(from[0]);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  std::vector<double> out;
  std::string buffer;
  char chunk[8192];
  for (int i = 0; i < rounds; ++i) {
    const std::string body = R"({"id":)" + std::to_string(i + 1) +
                             R"(,"jsonrpc":"2.0","method":"textDocument/hover","params":{"position":{"character":0,"line":0},"textDocument":{"uri":"file:///x.ts"}}})";
    // Base protocol framing: a Content-Length header, a blank line, then the JSON body of exactly
    // that many bytes.
    const std::string msg = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start = Clock::now();
    if (::write(to[1], msg.data(), msg.size()) < 0) std::exit(1);
    // Read one framed answer.
    while (true) {
      std::size_t header_end = buffer.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        // The answer's header is taken to be just "Content-Length: N". 16 is the length of
        // "Content-Length: ", so the digits run from offset 16 to the blank line.
        const std::size_t len = std::stoul(buffer.substr(16, header_end - 16));
        if (buffer.size() >= header_end + 4 + len) {
          // Only this answer's bytes are dropped; anything read beyond it stays buffered for the
          // next round.
          buffer.erase(0, header_end + 4 + len);
          break;
        }
      }
      ssize_t n = ::read(from[0], chunk, sizeof chunk);
      // End of file or a read error means the fake is gone, and the bench stops.
      if (n <= 0) std::exit(1);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    out.push_back(micros(Clock::now() - start));
  }
  ::close(to[1]);
  ::close(from[0]);
  // Reaps the fake after its stdin has been closed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // At least 10 rounds, so the report indices exist. A non-numeric argument gives atoi's 0, which
  // becomes 10.
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  const std::string fake_dir = MIVO_FAKE_LSP_DIR;
  // The fake's directory goes first, so a server looked up by name through PATH finds the fake
  // before any installed one.
  const std::string path_var = fake_dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path_var.c_str(), 1);
  ::unsetenv("MIVO_FAKE_LSP_PLAN");
  ::unsetenv("MIVO_FAKE_LSP_LOG");

  std::string base = (fs::temp_directory_path() / "mivo-lsp-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. canonical then resolves any links in the temporary
  // directory, so the workspace path sent is the resolved one.
  if (::mkdtemp(base.data()) == nullptr) return 1;
  base = fs::canonical(base).string();
  const std::string ws = base + "/ws";
  fs::create_directories(ws);
  fs::create_directories(base + "/config");
  ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
  ::setenv("HOME", base.c_str(), 1);
  { std::ofstream(ws + "/a.ts") << "export const x = 1;\n"; }

  auto state = std::make_shared<mivo::desktop::AppState>();
  auto pool = std::make_shared<mivo::desktop::BlockingPool>();
  mivo::desktop::Dispatcher dispatch(state, pool);
  NullEmitter emitter;
  // Queries answer from the blocking pool: wait for the reply.
  auto call = [&](const std::string& name, const mivo::Json& args) {
    // The reply may come from a pool thread. The shared promise carries it back, and get() blocks
    // until it is set.
    auto answer = std::make_shared<std::promise<mivo::shell::Answer>>();
    dispatch(name, args, [answer](mivo::shell::Answer a) { answer->set_value(std::move(a)); }, emitter);
    return answer->get_future().get();
  };
  if (!call("open_workspace", {{"path", ws}}).ok) return 1;
  const mivo::Json hover = {{"query", {{"path", ws + "/a.ts"}, {"position", {{"line", 1}, {"column", 0}}}}}};
  // The first request starts the server and answers "not running" until it is ready.
  bool started = false;
  // Up to 200 tries 50 ms apart, about 10 s in all, for the server to come up.
  for (int i = 0; i < 200 && !started; ++i) {
    started = call("get_lsp_hover", hover).ok;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!started) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::vector<double> round_trips;
  round_trips.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    // Any failed hover in the timed loop ends the bench with status 1.
    if (!call("get_lsp_hover", hover).ok) return 1;
    round_trips.push_back(micros(Clock::now() - start));
  }
  call("close_workspace", mivo::Json::object());
  std::vector<double> bare = bare_pipe(fake_dir + "/typescript-language-server", rounds);

  std::printf("hover round trips: %d\n", rounds);
  report("through the dispatcher", round_trips);
  report("bare pipe exchange (reference)", bare);
  std::vector<double> sorted_rt = round_trips, sorted_bare = bare;
  std::sort(sorted_rt.begin(), sorted_rt.end());
  std::sort(sorted_bare.begin(), sorted_bare.end());
  // Median minus median and p99 minus p99, not per request. The unclamped index n*99/100 stays
  // below n for any n of at least 1.
  std::printf("%-34s median %8.1f us   p99 %8.1f us\n", "added by the backend",
              sorted_rt[sorted_rt.size() / 2] - sorted_bare[sorted_bare.size() / 2],
              sorted_rt[sorted_rt.size() * 99 / 100] - sorted_bare[sorted_bare.size() * 99 / 100]);
  // With an error_code, a failed cleanup does not throw.
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
