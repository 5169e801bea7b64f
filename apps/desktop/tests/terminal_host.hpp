#pragma once
// A running mivo-headless for the terminal tests: requests one at a time, with every event the
// host prints collected by a reader thread so that tests can wait for output and exits.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "headless_client.hpp"

namespace mivo::testing {

class TerminalHost {
 public:
  // `prepare` runs in the child just before mivo-headless starts.
  explicit TerminalHost(const std::map<std::string, std::string>& env, std::function<void()> prepare = {}) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      if (prepare) prepare();
      ::execl(MIVO_HEADLESS, MIVO_HEADLESS, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
  }

  ~TerminalHost() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }
  TerminalHost(const TerminalHost&) = delete;
  TerminalHost& operator=(const TerminalHost&) = delete;

  pid_t pid() const { return pid_; }

  // Sends one request and waits (up to `timeout`) for its answer, {"ok": ...} or {"err": ...}.
  Json call(const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const long id = next_id_++;
    Json line = request(cmd, std::move(args));
    line["id"] = id;
    const std::string text = line.dump() + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to mivo-headless");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || ended_; }) || !answers_.count(id))
      throw std::runtime_error("no answer to " + cmd);
    return answers_.at(id);
  }

  // Waits up to 20 seconds until `done` holds for the events so far.
  bool wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // The output of one terminal so far, and the sizes of its chunks.
  std::string output(std::uint64_t id, std::vector<std::size_t>* sizes = nullptr) {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const Json& e : events_) {
      if (e["event"] != "mivo://terminal-output" || e["payload"]["terminal_id"] != id) continue;
      const auto& data = e["payload"]["data"].get_ref<const std::string&>();
      if (sizes) sizes->push_back(data.size());
      text += data;
    }
    return text;
  }

  bool wait_output(std::uint64_t id, const std::string& needle) {
    return wait_events([&](const std::vector<Json>&) { return output_locked(id).find(needle) != std::string::npos; });
  }

  // The exit event of a terminal, waiting for it; null when none came in time.
  Json wait_exit(std::uint64_t id) {
    Json found;
    wait_events([&](const std::vector<Json>& events) {
      for (const Json& e : events)
        if (e["event"] == "mivo://terminal-exit" && e["payload"]["terminal_id"] == id) {
          found = e["payload"];
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::string output_locked(std::uint64_t id) {
    std::string text;
    for (const Json& e : events_)
      if (e["event"] == "mivo://terminal-output" && e["payload"]["terminal_id"] == id)
        text += e["payload"]["data"].get<std::string>();
    return text;
  }

  void read_lines(int fd) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      std::size_t end;
      std::lock_guard lock(mutex_);
      while ((end = buffer.find('\n', start)) != std::string::npos) {
        Json line = Json::parse(buffer.substr(start, end - start));
        start = end + 1;
        if (line.contains("event")) {
          events_.push_back(std::move(line));
        } else {
          const long id = line.at("id").get<long>();
          line.erase("id");
          answers_[id] = std::move(line);
        }
      }
      buffer.erase(0, start);
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  long next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, Json> answers_;
  std::vector<Json> events_;
  bool ended_ = false;
};

}  // namespace mivo::testing
