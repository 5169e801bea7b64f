// The headless host under hostile and heavy use: requests nested far too deeply, and many
// workspace opens and closes in a row.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "headless_session.hpp"
#include "workspace_fixture.hpp"

namespace {

using namespace mivo::testing;

// A number from /proc/<pid>/status ("Threads", "VmRSS", "VmHWM"; sizes in KiB).
long proc_status(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  throw std::runtime_error("no " + field + " in /proc status");
}

// How many threads of `pid` carry `name`.
long threads_named(pid_t pid, const std::string& name) {
  long count = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (in && comm == name) ++count;
  }
  return count;
}

// `levels` nested arrays ("[") or objects ("{") around `inner`.
std::string nested(char open, std::size_t levels, const std::string& inner = "1") {
  const bool array = open == '[';
  std::string text;
  text.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) text += array ? "[" : "{\"a\":";
  text += inner;
  text.append(levels, array ? ']' : '}');
  return text;
}

TEST(DeepRequests, AreRefusedWithoutHarmingTheHost) {
  Sandbox box;
  HeadlessSession host(box.env());
  const std::string too_deep = ": nesting deeper than 127 arrays and objects";
  struct Case {
    std::string line;
    Json want_id;
    std::string want_err;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"read_file","args":{"path":)" + nested('[', 300000) + "}}", 1,
       "invalid args `path` for command `read_file`" + too_deep},
      {R"({"id":2,"cmd":"update_app_settings","args":{"settings":)" + nested('{', 60000) + "}}", 2,
       "invalid args `settings` for command `update_app_settings`" + too_deep},
      // A key the command does not take is refused all the same: the request is never copied.
      {R"({"id":3,"cmd":"get_workspace_info","args":{"extra":)" + nested('[', 60000) + "}}", 3,
       "invalid args `extra` for command `get_workspace_info`" + too_deep},
      {R"({"cmd":"get_workspace_info","id":)" + nested('[', 300000) + "}", nullptr,
       "invalid request line" + too_deep},
      {R"({"id":5,"cmd":"get_workspace_info","args":{},"other":)" + nested('{', 60000) + "}", 5,
       "invalid request line" + too_deep},
      {R"({"id":6,"cmd":"read_file","args":)" + nested('[', 300000) + "}", 6, "invalid request line" + too_deep},
      // 127 levels in all are read as usual: the request, "args" and 125 arrays.
      {R"({"id":7,"cmd":"read_file","args":{"path":)" + nested('[', 125) + "}}", 7,
       "invalid args `path` for command `read_file`: invalid type: sequence, expected a string"},
      {R"({"id":8,"cmd":"read_file","args":{"path":)" + nested('[', 126) + "}}", 8,
       "invalid args `path` for command `read_file`" + too_deep},
  };
  for (const Case& c : cases) {
    const Json answer = host.call_raw(c.line);
    EXPECT_EQ(answer["id"], c.want_id) << c.want_err;
    EXPECT_EQ(answer.value("err", Json()), c.want_err);
  }
  // The host still answers as usual.
  EXPECT_EQ(host.call("get_workspace_info")["err"], Json::parse(R"({"kind":"WorkspaceNotOpen"})"));
}

// A request line is one whole JSON text: a NUL byte ends nothing, so what stood before it never
// runs as a request of its own.
TEST(RequestLines, ANulByteMakesTheWholeLineInvalid) {
  Sandbox box;
  HeadlessSession host(box.env());
  const std::string recent = box.config_dir() + "/recent_workspaces.json";
  const std::string request = R"({"id":1,"cmd":"record_recent_workspace","args":{"path":"/x"}})";
  for (const std::string& tail : {std::string("\0", 1), std::string("\0junk", 5), std::string("\0{}", 3)}) {
    const Json answer = host.call_raw(request + tail);
    EXPECT_EQ(answer.value("err", Json()), "invalid request line: not JSON text") << answer.dump();
  }
  EXPECT_FALSE(fs::exists(recent));
  // The same line without the NUL byte runs.
  EXPECT_TRUE(host.call_raw(request).contains("ok"));
  EXPECT_TRUE(fs::exists(recent));
}

// Opening and closing workspaces over and over never piles up index builds: the threads stay
// bounded while it goes on and, like the memory, come back to where they started.
TEST(OpenCloseCycles, ThreadsAndMemoryReturnToTheirBand) {
  Sandbox box;
  for (int i = 0; i < 300; ++i)
    write_bytes(box.in_ws("note" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n- [ ] task\n");
  fs::create_directories(box / "other");
  for (int i = 0; i < 300; ++i) write_bytes(box / ("other/o" + std::to_string(i) + ".txt"), "text\n");
  HeadlessSession host(box.env());
  const pid_t pid = host.pid();
  const long cores = std::max(1u, std::thread::hardware_concurrency());
  auto settle = [&](long threads) {
    return eventually([&] { return proc_status(pid, "Threads") <= threads; });
  };
  auto cycle = [&](const std::string& folder) {
    ASSERT_TRUE(host.call("open_workspace", {{"path", folder}}).contains("ok"));
    ASSERT_TRUE(host.call("close_workspace").contains("ok"));
  };
  // One cycle first, so that what is started once and kept (the index worker) counts in the
  // starting band.
  cycle(box.ws);
  ASSERT_TRUE(eventually([&] { return fs::exists(box.in_ws(".mivo/index/manifest.json")); }));
  const long start_threads = proc_status(pid, "Threads");
  settle(2);  // the main thread and the index worker, once the first build is done
  const long base_threads = proc_status(pid, "Threads");
  const long base_rss = proc_status(pid, "VmRSS");

  long peak_threads = 0, peak_index = 0;
  for (int i = 0; i < 200; ++i) {
    cycle(i % 2 == 0 ? box.ws : box / "other");
    peak_threads = std::max(peak_threads, proc_status(pid, "Threads"));
    peak_index = std::max(peak_index, threads_named(pid, "mivo-index"));
  }
  // The last open wins: its build runs to the end and the workers go away.
  EXPECT_TRUE(eventually([&] {
    return read_bytes(box / "other/.mivo/index/manifest.json").find("o299.txt") != std::string::npos;
  }));
  EXPECT_TRUE(settle(base_threads)) << "threads " << proc_status(pid, "Threads") << " > " << base_threads;
  const long end_rss = proc_status(pid, "VmRSS");
  // Opens in a row never stack index builds: one runs at a time, on the index thread and at
  // most one more thread per core (eight at the most). The total is no such bound: the
  // blocking pool starts a thread when none is idle at the moment work arrives, and threads
  // that end (the pool's, the status pump of a closed workspace's language servers) linger
  // until they are scheduled, which on a busy machine can be a while.
  EXPECT_LE(peak_index, std::min(cores, 8L));
  // (A sanitizer's allocator holds on to freed memory for a while.)
  if (!kSanitized) {
    EXPECT_LE(end_rss, base_rss + 32 * 1024) << "KiB";
  }
  std::printf("[ figures ] open/close cycles: threads %ld at rest (first %ld), peak %ld (%ld for the index); "
              "RSS %ld KiB -> %ld KiB\n",
              base_threads, start_threads, peak_threads, peak_index, base_rss, end_rss);
}

// A large text file in the workspace is indexed and searched with memory of at most twice its
// size (smaller and without the bound in sanitizer builds, whose allocator keeps freed memory).
TEST(LargeFiles, IndexAndSearchWithinTwiceTheSize) {
  Sandbox box;
  const std::size_t size = (kSanitized ? 20u : 200u) << 20;
  {
    std::string block;
    for (int i = 0; block.size() < (1u << 20) - 64; ++i) block += "log line " + std::to_string(i) + " all is well\n";
    std::ofstream out(box.in_ws("huge.log"), std::ios::binary);
    std::size_t written = 0;
    while (written + block.size() < size) {
      out << block;
      written += block.size();
    }
    out << "the Needle is here\n";
  }
  write_bytes(box.in_ws("small.md"), "# Small\nneedle\n");
  HeadlessSession host(box.env());
  const pid_t pid = host.pid();
  host.call("get_workspace_info");  // up and answering
  const long base_rss = proc_status(pid, "VmRSS");

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.call("open_workspace", {{"path", box.ws}}).contains("ok"));
  // get_tasks waits for the build the open started.
  ASSERT_TRUE(host.call("get_tasks").contains("ok"));
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(box.in_ws(".mivo/index/manifest.json"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("huge.log") != std::string::npos;
  }));
  const auto indexed = std::chrono::steady_clock::now();
  const Json found = host.call("search_workspace", {{"query", "NEEDLE"}});
  const auto searched = std::chrono::steady_clock::now();
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  const Json& matches = found["ok"]["matches"];
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0]["line"], "the Needle is here");
  EXPECT_EQ(matches[0]["column_start"], 4);

  const long peak = proc_status(pid, "VmHWM");
  const long size_kib = static_cast<long>(size >> 10);
  if (!kSanitized) {
    EXPECT_LE(peak - base_rss, 2 * size_kib) << "KiB";
  }
  auto ms = [](auto d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("[ figures ] %zu MiB file: peak RSS %ld KiB above a start of %ld KiB; indexed in %ld ms, searched in %ld ms\n",
              size >> 20, peak - base_rss, base_rss, ms(indexed - started), ms(searched - indexed));
}

}  // namespace
