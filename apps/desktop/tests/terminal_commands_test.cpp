// Terminal commands and events through the headless host, with real shells on pseudo-terminals.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>
#include <vector>
#include <set>
#include <sstream>

#include "terminal_host.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;
using namespace std::chrono_literals;

Json unknown(std::uint64_t id) {
  return Json{{"kind", "Unknown"}, {"message", "Terminal session " + std::to_string(id) + " is not available"}};
}

// A host with the workspace open and /bin/sh as the user's shell.
struct Fixture {
  Sandbox box;
  std::unique_ptr<TerminalHost> host;

  explicit Fixture(std::map<std::string, std::string> extra = {}, std::function<void()> prepare = {}) {
    auto env = box.env();
    env["SHELL"] = "/bin/sh";
    env["PS1"] = "$ ";
    for (auto& [k, v] : extra) env[k] = v;
    host = std::make_unique<TerminalHost>(env, std::move(prepare));
    Json opened = host->call("open_workspace", {{"path", box.ws}});
    if (!opened.contains("ok")) throw std::runtime_error(opened.dump());
  }

  std::uint64_t create(Json args = Json::object()) {
    Json answer = host->call("create_terminal", std::move(args));
    if (!answer.contains("ok")) throw std::runtime_error("create_terminal: " + answer.dump());
    return answer["ok"].get<std::uint64_t>();
  }
  Json write(std::uint64_t id, const std::string& data) {
    return host->call("write_terminal", {{"terminal_id", id}, {"data", data}});
  }
};

std::size_t count_entries(const std::string& dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// The live children of a process, from every one of its threads.
std::size_t count_children(pid_t pid) {
  std::size_t n = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/children");
      std::string pid_text;
      while (in >> pid_text) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The live children of a process, by pid.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/children");
      pid_t child;
      while (in >> child) found.push_back(child);
    }
    ::closedir(d);
  }
  return found;
}

// A small file of /proc whole; empty when the process is gone, even while it is being read.
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return n < 0 ? std::string() : text;
}

// A process that is gone or only waits to be reaped.
bool process_ended(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// Runs `cycle` once, so that lazily made things (thread pools, caches) exist before counting,
// then `cycles` times more, and expects the host's descriptors and threads back at their counts.
void expect_nothing_left(pid_t host, int cycles, const std::function<bool()>& cycle, const char* what) {
  const std::string fd_dir = "/proc/" + std::to_string(host) + "/fd";
  const std::string task_dir = "/proc/" + std::to_string(host) + "/task";
  ASSERT_TRUE(cycle());
  std::this_thread::sleep_for(500ms);  // the first session's threads wind down
  const std::size_t fds = count_entries(fd_dir);
  const std::size_t threads = count_entries(task_dir);
  for (int i = 0; i < cycles; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
  EXPECT_TRUE(eventually([&] { return count_entries(fd_dir) <= fds && count_entries(task_dir) <= threads; }))
      << count_entries(fd_dir) << " descriptors (was " << fds << "), " << count_entries(task_dir) << " threads (was "
      << threads << ") after " << cycles << " " << what;
  std::printf("after %d more %s: %zu threads, %zu descriptors (after the first: %zu, %zu)\n", cycles, what,
              count_entries(task_dir), count_entries(fd_dir), threads, fds);
}

TEST(TerminalCommands, IdsAndErrors) {
  Sandbox box;
  auto env = box.env();
  env["SHELL"] = "/bin/sh";
  TerminalHost host(env);
  // No workspace: no terminal; the other three only know live ids.
  EXPECT_EQ(host.call("create_terminal")["err"], (Json{{"kind", "WorkspaceNotOpen"}}));
  EXPECT_EQ(host.call("write_terminal", {{"terminal_id", 0}, {"data", "x"}})["err"], unknown(0));
  EXPECT_EQ(host.call("resize_terminal", {{"terminal_id", 7}, {"cols", 1}, {"rows", 1}})["err"], unknown(7));
  EXPECT_EQ(host.call("close_terminal", {{"terminal_id", 9}})["err"], unknown(9));
  const std::string invalid = host.call("resize_terminal", {{"terminal_id", 1}, {"cols", 70000}, {"rows", 1}})["err"];
  EXPECT_NE(invalid.find("invalid args `cols`"), std::string::npos) << invalid;

  fs::create_directories(box.in_ws("sub"));
  write_bytes(box.in_ws("sub/file.txt"), "");
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  const Json outside = host.call("create_terminal", {{"cwd", box.home}})["err"];
  EXPECT_EQ(outside["kind"], "PermissionDenied");
  EXPECT_EQ(outside["message"], "Path " + box.home + " is outside workspace " + box.ws);
  EXPECT_EQ(host.call("create_terminal", {{"cwd", box.in_ws("missing")}})["err"]["kind"], "PathNotFound");

  // The failures used up no id; a file stands for its folder.
  EXPECT_EQ(host.call("create_terminal", {{"cwd", box.in_ws("sub/file.txt")}})["ok"], 1);
  EXPECT_EQ(host.call("create_terminal", {{"cwd", nullptr}})["ok"], 2);
  EXPECT_TRUE(host.call("write_terminal", {{"terminal_id", 1}, {"data", ""}})["ok"].is_null());
  host.call("write_terminal", {{"terminal_id", 1}, {"data", "echo \"at:$(pwd)\"\n"}});
  host.call("write_terminal", {{"terminal_id", 2}, {"data", "echo \"at:$(pwd)\"\n"}});
  EXPECT_TRUE(host.wait_output(1, "at:" + box.in_ws("sub") + "\r\n"));
  EXPECT_TRUE(host.wait_output(2, "at:" + box.ws + "\r\n"));

  // Closing the workspace keeps live shells reachable until they end.
  ASSERT_TRUE(host.call("close_workspace").contains("ok"));
  EXPECT_TRUE(host.wait_exit(1).is_object());
  EXPECT_TRUE(host.wait_exit(2).is_object());
  EXPECT_EQ(host.call("write_terminal", {{"terminal_id", 1}, {"data", "x"}})["err"], unknown(1));
}

TEST(TerminalCommands, ShellAndEnvironment) {
  struct Case {
    std::string shell;     // SHELL as the host sees it
    std::string expected;  // the program that runs
  };
  const std::string fallback = fs::exists("/bin/zsh") ? "/bin/zsh" : fs::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  for (const Case& c : {Case{"/bin/sh", "/bin/sh"}, Case{"/nonexistent/shell", fallback}, Case{"", fallback}}) {
    Fixture f({{"SHELL", c.shell}, {"TERM", "dumb"}, {"COLORTERM", ""}});
    const auto id = f.create();
    f.write(id, "echo \"env:$0|$TERM|$COLORTERM|$SHELL|\"\n");
    const std::string want = "env:" + c.expected + "|xterm-256color|truecolor|" + c.shell + "|";
    EXPECT_TRUE(f.host->wait_output(id, want)) << c.shell << ": " << f.host->output(id);
  }
}

TEST(TerminalCommands, OutputArrivesInChunksWithCharactersWhole) {
  Fixture f;
  const auto id = f.create();
  // 10000 bytes of ASCII, then 6000 two-byte characters that reads will split somewhere.
  f.write(id, "head -c 10000 /dev/zero | tr '\\000' a; echo; printf '%6000s' '' | sed 's/ /\\xc3\\xa9/g'; echo E\"\"ND\n");
  ASSERT_TRUE(f.host->wait_output(id, "END\r\n"));
  std::vector<std::size_t> sizes;
  const std::string text = f.host->output(id, &sizes);
  EXPECT_NE(text.find(std::string(10000, 'a')), std::string::npos);
  std::string accents;
  for (int i = 0; i < 6000; ++i) accents += "\xc3\xa9";
  EXPECT_NE(text.find(accents), std::string::npos);
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos);
  // Output goes out in batches, not one event per read.
  EXPECT_LT(sizes.size(), 10u);
}

TEST(TerminalCommands, ExitWithCodeAndWithSignal) {
  Fixture f;
  const auto three = f.create();
  const auto zero = f.create();
  const auto hung = f.create();
  f.write(three, "exit 3\n");
  f.write(zero, "exit\n");
  EXPECT_EQ(f.host->wait_exit(three), (Json{{"terminal_id", three}, {"exit_code", 3}, {"signal", nullptr}, {"success", false}}));
  EXPECT_EQ(f.host->wait_exit(zero), (Json{{"terminal_id", zero}, {"exit_code", 0}, {"signal", nullptr}, {"success", true}}));
  EXPECT_EQ(f.write(three, "x")["err"], unknown(three));
  EXPECT_EQ(f.host->call("resize_terminal", {{"terminal_id", three}, {"cols", 5}, {"rows", 5}})["err"], unknown(three));
  EXPECT_EQ(f.host->call("close_terminal", {{"terminal_id", three}})["err"], unknown(three));

  EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", hung}})["ok"].is_null());
  EXPECT_EQ(f.host->wait_exit(hung),
            (Json{{"terminal_id", hung}, {"exit_code", 1}, {"signal", strsignal(SIGHUP)}, {"success", false}}));
}

TEST(TerminalCommands, ResizeIsSeenByTheShell) {
  Fixture f;
  const auto id = f.create();
  f.write(id, "stty size\n");
  EXPECT_TRUE(f.host->wait_output(id, "24 80\r\n"));
  EXPECT_TRUE(f.host->call("resize_terminal", {{"terminal_id", id}, {"cols", 132}, {"rows", 43}})["ok"].is_null());
  f.write(id, "stty size\n");
  EXPECT_TRUE(f.host->wait_output(id, "43 132\r\n"));
  EXPECT_TRUE(f.host->call("resize_terminal", {{"terminal_id", id}, {"cols", 0}, {"rows", 0}})["ok"].is_null());
  f.write(id, "stty size\n");
  EXPECT_TRUE(f.host->wait_output(id, "1 1\r\n")) << f.host->output(id);
}

TEST(TerminalCommands, OpeningAWorkspaceHangsUpEveryShell) {
  Fixture f;
  const auto a = f.create();
  const auto b = f.create();
  fs::create_directories(f.box / "other");
  ASSERT_TRUE(f.host->call("open_workspace", {{"path", f.box / "other"}}).contains("ok"));
  for (auto id : {a, b}) {
    const Json exit = f.host->wait_exit(id);
    EXPECT_EQ(exit["signal"], strsignal(SIGHUP)) << exit.dump();
  }
}

TEST(TerminalCommands, WritesNeverWaitForAShellThatDoesNotRead) {
  Fixture f;
  const auto id = f.create();
  // Nothing reads the terminal's input while sleep runs: the megabytes below would fill it
  // many times over, and a write that waited for the shell would not answer before it wakes.
  f.write(id, "sleep 300; echo wo\"\"ke\n");
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(f.write(id, big)["ok"].is_null());
  EXPECT_TRUE(f.host->call("resize_terminal", {{"terminal_id", id}, {"cols", 90}, {"rows", 20}})["ok"].is_null());
  EXPECT_EQ(f.host->output(id).find("woke"), std::string::npos);
  EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", id}})["ok"].is_null());
  EXPECT_TRUE(f.host->wait_exit(id).is_object());
}

TEST(TerminalCommands, ShellStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // The host itself ignores SIGPIPE and blocks SIGUSR1; the shell's children must not inherit either.
  Fixture f({}, [] {
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
  });
  const auto id = f.create();
  f.write(id, "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '; echo DO\"\"NE\n");
  ASSERT_TRUE(f.host->wait_output(id, "DONE\r\n"));
  const std::string text = f.host->output(id);
  EXPECT_NE(text.find("SigBlk:\t0000000000000000"), std::string::npos) << text;
  const auto ign = text.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const unsigned long long ignored = std::stoull(text.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
  // ls sees its standard streams and the directory it lists: 0 1 2 3.
  EXPECT_NE(text.find("0 1 2 3 DONE"), std::string::npos) << text;
}

TEST(TerminalCommands, NothingLeftAfterManyOpenCloseCycles) {
  Fixture f;
  expect_nothing_left(f.host->pid(), 200, [&] {
    const auto id = f.create();
    EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", id}})["ok"].is_null());
    return f.host->wait_exit(id).is_object();
  }, "closed shells");
  EXPECT_EQ(count_children(f.host->pid()), 0u);
}

TEST(TerminalCommands, AnIncompleteCharacterAtTheEndBecomesAReplacement) {
  Fixture f;
  const auto id = f.create();
  f.write(id, "printf 'tail:\\303'; exit 0\n");
  EXPECT_TRUE(f.host->wait_exit(id).is_object());
  // The exit is reported after the last output.
  EXPECT_NE(f.host->output(id).find("tail:\xEF\xBF\xBD"), std::string::npos) << f.host->output(id);
}

// The number printed after `tag` (as "tag123="), not the echo of the command line that printed it.
pid_t printed_pid(const std::string& text, const std::string& tag) {
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
    if (std::isdigit(static_cast<unsigned char>(text[at + tag.size()]))) return std::stoi(text.substr(at + tag.size()));
  return 0;
}

TEST(TerminalCommands, AShellThatEndsLeavingAJobOnItsTerminalLeavesNothingBehind) {
  Fixture f;
  std::vector<pid_t> jobs;
  auto cycle = [&] {
    const auto id = f.create();
    // A job that keeps the terminal open and writing after its shell has gone, until told to stop.
    f.write(id, "(while [ ! -e stop ]; do echo tick; sleep 0.05; done) & echo \"job=$!=\"; sleep 0.2; exit\n");
    const Json exit = f.host->wait_exit(id);
    if (!exit.is_object()) return false;
    const std::string text = f.host->output(id);
    const pid_t job = printed_pid(text, "job=");
    if (job == 0) return false;
    jobs.push_back(job);
    // A shell that ends by itself signals nothing: its job goes on.
    EXPECT_FALSE(process_ended(job)) << "the job of a shell that exited was ended";
    // Nothing arrives for the id once its exit has been reported.
    const std::size_t after_exit = text.size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(f.host->output(id).size(), after_exit) << "output after the exit of " << id;
    return true;
  };
  expect_nothing_left(f.host->pid(), 20, cycle, "shells that left a job behind");
  EXPECT_EQ(jobs.size(), 21u);
  write_bytes(f.box.in_ws("stop"), "");
  EXPECT_TRUE(eventually([&] { return std::all_of(jobs.begin(), jobs.end(), process_ended); }))
      << "the jobs did not stop when told";
}

// The descriptors the host holds on terminal masters.
std::size_t master_descriptors(pid_t pid) {
  std::size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256];
      const ssize_t len = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (len <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(len));
      if (link == "/dev/ptmx" || link == "/dev/pts/ptmx") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// The process running exactly `sleep <seconds>`, or 0.
pid_t find_sleep(const std::string& seconds) {
  const std::string wanted = std::string("sleep") + '\0' + seconds + '\0';
  pid_t found = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      if (read_proc(std::string("/proc/") + e->d_name + "/cmdline") == wanted) found = std::stoi(e->d_name);
    }
    ::closedir(d);
  }
  return found;
}

// A process blocked waiting for its standard input alone, as a shell at its prompt: reading it,
// or waiting until it can (pselect6 over the first descriptor).
bool reading_input(pid_t pid) {
  std::istringstream in(read_proc("/proc/" + std::to_string(pid) + "/syscall"));
  std::string number;
  std::string first;
  in >> number >> first;
  return (number == std::to_string(SYS_read) && first == "0x0") ||
         (number == std::to_string(SYS_pselect6) && first == "0x1");
}

char process_state(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

// Jobs started as `sleep <unique seconds>`, killed when the test is over if they still run.
struct Sleepers {
  std::vector<std::string> seconds;
  std::vector<pid_t> pids;
  ~Sleepers() {
    for (std::size_t i = 0; i < pids.size(); ++i)
      if (pids[i] != 0 && find_sleep(seconds[i]) == pids[i]) ::kill(pids[i], SIGKILL);
  }
  bool running(std::size_t i) const { return find_sleep(seconds[i]) == pids[i] && !process_ended(pids[i]); }
};

// Measured against bash on a pseudo-terminal: hung up, with its terminal still open or closed
// together with the hang-up (as a terminal program's end closes it), bash hangs up the jobs it
// still knows (plain and stopped ones) before it ends; `nohup` and disowned jobs live on. When
// the user types exit, bash warns once about stopped jobs, then ends and leaves every job
// running but the stopped one, which it ends as it goes. A second close while bash is still
// handling the first changes nothing (a second SIGHUP then would end bash before it hangs up
// its jobs).
TEST(TerminalCommands, JobsLiveOrEndAsUnderBashInATerminalProgram) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no /bin/bash";
  enum Kind { kPlain, kNohup, kDisowned, kStopped };
  const char* const kinds[] = {"plain", "nohup", "disowned", "stopped"};
  struct Case {
    const char* how;
    bool survives[4];
  };
  const Case cases[] = {
      {"close_terminal", {false, true, true, false}},
      {"close_terminal twice", {false, true, true, false}},
      {"close_terminal, then close_workspace", {false, true, true, false}},
      {"close_workspace", {false, true, true, false}},
      {"the host's end", {false, true, true, false}},
      {"exit", {true, true, true, false}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Fixture f(std::map<std::string, std::string>{{"SHELL", "/bin/bash"}});
    const pid_t host = f.host->pid();
    Sleepers jobs;
    for (int k = 0; k < 4; ++k) {
      jobs.seconds.push_back("7" + std::to_string(::getpid()) + std::to_string(serial++) + std::to_string(k) + "0");
      jobs.pids.push_back(0);
    }
    const auto id = f.create();
    f.write(id, "sleep " + jobs.seconds[kPlain] + " &\n" + "nohup sleep " + jobs.seconds[kNohup] +
                    " >/dev/null 2>&1 &\n" + "sleep " + jobs.seconds[kDisowned] + " & disown\n" + "sleep " +
                    jobs.seconds[kStopped] + "\n");
    ASSERT_TRUE(eventually([&] {
      for (int k = 0; k < 4; ++k) jobs.pids[k] = find_sleep(jobs.seconds[k]);
      return std::find(jobs.pids.begin(), jobs.pids.end(), 0) == jobs.pids.end();
    })) << "the jobs did not all start: " << f.host->output(id);
    f.write(id, "\x1a");  // Ctrl+Z
    ASSERT_TRUE(eventually([&] { return process_state(jobs.pids[kStopped]) == 'T'; })) << f.host->output(id);
    const std::vector<pid_t> shells = children_of(host);
    ASSERT_EQ(shells.size(), 1u);
    ASSERT_TRUE(eventually([&] { return reading_input(shells[0]); })) << "bash is not back at its prompt";
    if (c.how == std::string("close_terminal")) {
      ASSERT_TRUE(f.host->call("close_terminal", {{"terminal_id", id}})["ok"].is_null());
    } else if (c.how == std::string("close_terminal twice")) {
      // The second is sent at once, not after the first has been answered.
      const long first = f.host->send("close_terminal", {{"terminal_id", id}});
      const long second = f.host->send("close_terminal", {{"terminal_id", id}});
      ASSERT_TRUE(f.host->wait(first)["ok"].is_null());
      const Json again = f.host->wait(second);
      ASSERT_TRUE(again["ok"].is_null() || again["err"] == unknown(id)) << again.dump();
    } else if (c.how == std::string("close_terminal, then close_workspace")) {
      const long closed = f.host->send("close_terminal", {{"terminal_id", id}});
      ASSERT_TRUE(f.host->call("close_workspace").contains("ok"));
      ASSERT_TRUE(f.host->wait(closed)["ok"].is_null());
    } else if (c.how == std::string("close_workspace")) {
      ASSERT_TRUE(f.host->call("close_workspace").contains("ok"));
    } else if (c.how == std::string("exit")) {
      // Bash answers the first exit with a warning about the stopped job.
      f.write(id, "exit\n");
      ASSERT_TRUE(f.host->wait_output(id, "There are stopped jobs")) << f.host->output(id);
      f.write(id, "exit\n");
    }
    if (c.how == std::string("the host's end")) {
      f.host.reset();
    } else {
      ASSERT_TRUE(f.host->wait_exit(id).is_object()) << f.host->output(id);
      // The terminal's threads and descriptors go with its shell, even with jobs holding it open.
      EXPECT_TRUE(eventually([&] { return master_descriptors(host) == 0; })) << "the terminal is still held open";
    }
    // Nothing else ends them once the ones that end have ended.
    for (int k = 0; k < 4; ++k) {
      if (!c.survives[k]) {
        EXPECT_TRUE(eventually([&] { return !jobs.running(k); })) << "the " << kinds[k] << " job lives on";
      }
    }
    for (int k = 0; k < 4; ++k) {
      if (c.survives[k]) {
        EXPECT_TRUE(jobs.running(k)) << "the " << kinds[k] << " job was ended";
      }
    }
  }
}

// A shell that ignores the hang-up goes on with its terminal: it stays in the table, takes input
// and resizes, can be hung up again, outlives a workspace change and ends when it is done.
TEST(TerminalCommands, AShellThatIgnoresTheHangUpStaysReachableAndCanBeHungUpAgain) {
  Fixture f;
  const auto idle = f.create();
  const auto busy = f.create();
  f.write(idle, "trap '' HUP; echo tr\"\"apped\n");
  // Without job control the loop's commands do not need the terminal handed to them.
  f.write(busy, "set +m; trap '' HUP; echo tr\"\"apped; until [ -e go ]; do sleep 0.05; done; echo do\"\"ne\n");
  for (auto id : {idle, busy}) ASSERT_TRUE(f.host->wait_output(id, "trapped\r\n"));

  for (auto id : {idle, busy}) {
    EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", id}})["ok"].is_null());
    EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", id}})["ok"].is_null());
  }
  ASSERT_TRUE(f.host->call("close_workspace").contains("ok"));
  EXPECT_TRUE(f.host->call("resize_terminal", {{"terminal_id", idle}, {"cols", 100}, {"rows", 30}})["ok"].is_null());
  EXPECT_TRUE(f.write(idle, "stty size; echo st\"\"ill-here\n")["ok"].is_null());
  EXPECT_TRUE(f.host->wait_output(idle, "30 100\r\nstill-here\r\n")) << f.host->output(idle);
  EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", idle}})["ok"].is_null());
  f.write(idle, "exit 5\n");
  EXPECT_EQ(f.host->wait_exit(idle), (Json{{"terminal_id", idle}, {"exit_code", 5}, {"signal", nullptr}, {"success", false}}));

  // The busy one is still there, with its input waiting, until it is done.
  EXPECT_TRUE(f.write(busy, "exit 6\n")["ok"].is_null());
  EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", busy}})["ok"].is_null());
  write_bytes(f.box.in_ws("go"), "");
  EXPECT_TRUE(f.host->wait_output(busy, "done\r\n")) << f.host->output(busy);
  EXPECT_EQ(f.host->wait_exit(busy), (Json{{"terminal_id", busy}, {"exit_code", 6}, {"signal", nullptr}, {"success", false}}));
}

// A close that meets a shell already ended, reaped or not yet, is a close that worked; the
// shell's exit is reported once all the same.
TEST(TerminalCommands, ClosingAShellAsItEndsAnswersNullAndItsExitComesOnce) {
  Fixture f;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto id = f.create();
    // The shell ends by itself or of the first hang-up while a stream of closes arrives, each
    // sent without waiting for the one before: some meet it running, some ended.
    f.write(id, round % 2 == 0 ? "exit 0\n" : "");
    std::vector<long> closes;
    for (int i = 0; i < 300; ++i) closes.push_back(f.host->send("close_terminal", {{"terminal_id", id}}));
    for (long request : closes) {
      const Json answer = f.host->wait(request);
      ASSERT_TRUE((answer.contains("ok") && answer.at("ok").is_null()) ||
                  (answer.contains("err") && answer.at("err") == unknown(id)))
          << answer.dump();
    }
    ASSERT_TRUE(f.host->wait_exit(id).is_object());
    EXPECT_EQ(f.host->call("close_terminal", {{"terminal_id", id}})["err"], unknown(id));
    const std::vector<Json> exits = f.host->payloads("mivo://terminal-exit");
    EXPECT_EQ(std::count_if(exits.begin(), exits.end(), [&](const Json& e) { return e["terminal_id"] == id; }), 1);
  }
}

// The host's end closes the terminals, as a terminal program's end does: a shell that ignores the
// hang-up ends at the end of its input, or when it is done if it is busy until then.
TEST(TerminalCommands, AShellBusyWhileIgnoringTheHangUpIsLeftRunningWhenTheHostEnds) {
  Fixture f;
  const auto id = f.create();
  const auto idle = f.create();
  f.write(id, "set +m; trap '' HUP; echo \"sh=$$=\"; until [ -e go ]; do sleep 0.05; done\n");
  f.write(idle, "trap '' HUP; echo \"sh=$$=\"\n");
  ASSERT_TRUE(eventually([&] { return printed_pid(f.host->output(id), "sh=") != 0; })) << f.host->output(id);
  ASSERT_TRUE(eventually([&] { return printed_pid(f.host->output(idle), "sh=") != 0; })) << f.host->output(idle);
  const pid_t shell = printed_pid(f.host->output(id), "sh=");
  const pid_t idle_shell = printed_pid(f.host->output(idle), "sh=");
  f.host.reset();  // end of input: the host ends without waiting for the shell
  EXPECT_TRUE(eventually([&] { return process_ended(idle_shell); })) << "the idle shell did not end with its input";
  EXPECT_FALSE(process_ended(shell)) << "the shell was killed";
  write_bytes(f.box.in_ws("go"), "");
  EXPECT_TRUE(eventually([&] { return process_ended(shell); })) << "the shell did not end when done";
}

TEST(TerminalCommands, AFloodIsHeldBackUntilAcknowledgedAndCtrlCStillGetsThrough) {
  Fixture f;
  const pid_t host = f.host->pid();
  const auto id = f.create();
  auto acknowledge = [&](std::size_t chars) {
    return f.host->call("write_terminal", {{"terminal_id", id}, {"data", ""}, {"consumed", chars}});
  };
  ASSERT_TRUE(acknowledge(0)["ok"].is_null());  // the page acknowledges: output is paced from here on
  const std::size_t rss_before = resident_kib(host);
  f.write(id, "base64 /dev/urandom\n");
  // base64 writes ASCII: a character is a byte. The flood fills its window, and no more of it
  // comes while nothing is acknowledged.
  auto received = [&] { return f.host->output_size(id); };
  constexpr std::size_t kWindow = 4u << 20;
  ASSERT_TRUE(eventually([&] { return received() >= kWindow; })) << "the flood never filled its window: " << received();
  std::this_thread::sleep_for(300ms);  // room for more to arrive if it were not held back
  const std::size_t held = received();
  EXPECT_LE(held, kWindow + 8192) << "more than a window went out unacknowledged";
  // A window goes out as several events that a consumer handles in cache, not as one.
  std::vector<std::size_t> sizes;
  f.host->output(id, &sizes);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), std::size_t{68} << 10);
  // Each acknowledgement lets about as much through again.
  ASSERT_TRUE(acknowledge(held)["ok"].is_null());
  EXPECT_TRUE(eventually([&] { return received() >= held + kWindow / 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(received(), 2 * kWindow + 16384);

  // Ctrl+C reaches the flood while its output is held back.
  std::vector<pid_t> shells = children_of(host);
  ASSERT_EQ(shells.size(), 1u);
  ASSERT_EQ(children_of(shells[0]).size(), 1u) << "base64 is not running";
  const auto start = std::chrono::steady_clock::now();
  f.write(id, "\x03");
  EXPECT_TRUE(eventually([&] { return children_of(shells[0]).empty(); })) << "Ctrl+C did not end the flood";
  const auto ctrl_c = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  f.write(id, "echo fl\"\"ood-over\n");
  EXPECT_TRUE(eventually([&] {
    acknowledge(received());
    return f.host->output(id).find("flood-over\r\n") != std::string::npos;
  }));
  const std::size_t rss_after = resident_kib(host);
  std::printf("flood: held back at %zu chars; Ctrl+C ended it within %lld ms; host RSS %zu -> %zu KiB\n", held,
              static_cast<long long>(ctrl_c.count()), rss_before, rss_after);
  // Under AddressSanitizer freed memory waits in its quarantine (256 MiB by default) before reuse.
  EXPECT_LT(rss_after, rss_before + (kSanitized ? 320 : 64) * 1024);
}

}  // namespace
