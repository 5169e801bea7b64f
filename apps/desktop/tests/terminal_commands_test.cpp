// Terminal commands and events through the headless host, with real shells on pseudo-terminals.

#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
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
  EXPECT_GT(sizes.size(), 4u);
  for (std::size_t size : sizes) EXPECT_LE(size, 4099u);  // 4096 bytes read, plus a carried partial character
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
  f.write(id, "sleep 20; echo wo\"\"ke\n");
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
  const std::string fd_dir = "/proc/" + std::to_string(f.host->pid()) + "/fd";
  const std::string task_dir = "/proc/" + std::to_string(f.host->pid()) + "/task";
  // One cycle first, so that lazily made things (thread pools, caches) exist before counting.
  auto cycle = [&] {
    const auto id = f.create();
    EXPECT_TRUE(f.host->call("close_terminal", {{"terminal_id", id}})["ok"].is_null());
    return f.host->wait_exit(id).is_object();
  };
  ASSERT_TRUE(cycle());
  std::this_thread::sleep_for(500ms);  // the first session's threads wind down
  const std::size_t fds = count_entries(fd_dir);
  const std::size_t threads = count_entries(task_dir);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;
  EXPECT_TRUE(eventually([&] { return count_entries(fd_dir) <= fds && count_entries(task_dir) <= threads; }))
      << count_entries(fd_dir) << " descriptors (was " << fds << "), " << count_entries(task_dir) << " threads (was "
      << threads << ")";
  EXPECT_EQ(count_children(f.host->pid()), 0u);
}

}  // namespace
