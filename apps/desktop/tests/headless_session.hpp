#pragma once
// A running mivo-headless that takes requests one at a time, for tests that must wait for
// the host's own background work (polling with a bounded wait) within one process.

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "headless_process.hpp"

namespace mivo::testing {

// The account a host runs as, for tests of what an unprivileged user may do (tests run as root).
struct RunAs {
  uid_t uid;
  gid_t gid;
  rlim_t max_threads = RLIM_INFINITY;  // RLIMIT_NPROC of the account, set before the host starts
};

class HeadlessSession {
 public:
  explicit HeadlessSession(const std::map<std::string, std::string>& env, std::optional<RunAs> user = std::nullopt) {
    const HeadlessProcess process = spawn_headless(env, [&] {
      if (!user) return;
      const struct rlimit threads {user->max_threads, user->max_threads};
      if (user->max_threads != RLIM_INFINITY && ::setrlimit(RLIMIT_NPROC, &threads) != 0) ::_exit(125);
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) {
        std::perror("cannot switch to the test account");
        ::_exit(126);
      }
    });
    pid_ = process.pid;
    in_ = ::fdopen(process.in, "w");
    out_ = ::fdopen(process.out, "r");
  }
  ~HeadlessSession() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  // Sends one request and waits for its answer ({"ok": ...} or {"err": ...}).
  Json call(const std::string& cmd, Json args = Json::object()) {
    const long id = next_id_++;
    Json line = request(cmd, std::move(args));
    line["id"] = id;
    write_line(line.dump());
    Json answer = next_answer([&](const Json& a) { return a["id"] == id; });
    answer.erase("id");
    return answer;
  }

  // Sends one line of raw text and waits for the answer to it, the next answer line whatever its
  // id (no other request may be outstanding).
  Json call_raw(const std::string& line) {
    write_line(line);
    return next_answer([](const Json&) { return true; });
  }

  // Repeats the call until `done` holds for its answer or the test's patience runs out;
  // returns the last answer.
  template <class F>
  Json poll(const std::string& cmd, const Json& args, F done) {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    Json answer = call(cmd, args);
    while (!done(answer) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      answer = call(cmd, args);
    }
    return answer;
  }

 private:
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), in_);
    std::fflush(in_);
  }

  // Reads output lines until an answer (a line with an id) that `wanted` accepts.
  template <class F>
  Json next_answer(F wanted) {
    std::string buffer;
    while (true) {
      buffer.clear();
      int c;
      while ((c = std::fgetc(out_)) != EOF && c != '\n') buffer.push_back(static_cast<char>(c));
      if (c == EOF && buffer.empty()) throw std::runtime_error("mivo-headless ended early");
      Json answer = Json::parse(buffer);
      if (answer.contains("id") && wanted(answer)) return answer;
    }
  }

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  long next_id_ = 1;
};

}  // namespace mivo::testing
