#pragma once
// Starting mivo-headless as a child with pipes on its standard input and output, and a client
// whose reader thread keeps every answer and event it prints, so that tests can send requests
// without waiting and wait for events with a bound.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "headless_client.hpp"

namespace mivo::testing {

struct HeadlessProcess {
  pid_t pid = -1;
  int in = -1;   // the host's standard input
  int out = -1;  // the host's standard output
};

// Starts mivo-headless with `env` added to this process's environment; `prepare` runs in the
// child just before the host starts (it may _exit to report a failure).
inline HeadlessProcess spawn_headless(const std::map<std::string, std::string>& env,
                                      const std::function<void()>& prepare = {}) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (prepare) prepare();
    ::execl(MIVO_HEADLESS, MIVO_HEADLESS, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

class ListeningHost {
 public:
  explicit ListeningHost(const std::map<std::string, std::string>& env, const std::function<void()>& prepare = {})
      : process_(spawn_headless(env, prepare)) {
    reader_ = std::thread([this] { read_lines(); });
  }
  ~ListeningHost() {
    ::close(process_.in);
    int status = 0;
    ::waitpid(process_.pid, &status, 0);
    reader_.join();
  }
  ListeningHost(const ListeningHost&) = delete;
  ListeningHost& operator=(const ListeningHost&) = delete;

  pid_t pid() const { return process_.pid; }

  // Sends a request and returns its id without waiting.
  long send(const std::string& cmd, Json args = Json::object()) {
    const long id = next_id_++;
    Json line = request(cmd, std::move(args));
    line["id"] = id;
    const std::string text = line.dump() + "\n";
    if (::write(process_.in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to mivo-headless");
    return id;
  }

  // Waits (up to `limit`) for the answer of `id`: {"ok": ...} or {"err": ...}.
  Json wait(long id, std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.count(id) > 0 || ended_; }) || !answers_.count(id))
      throw std::runtime_error("no answer for request " + std::to_string(id));
    return answers_.at(id);
  }

  // Whether the answer of `id` has come, without waiting.
  bool answered(long id) {
    std::lock_guard lock(mutex_);
    return answers_.count(id) > 0;
  }

  Json call(const std::string& cmd, Json args = Json::object(),
            std::chrono::milliseconds limit = kPatience) {
    return wait(send(cmd, std::move(args)), limit);
  }

  // Waits (up to `limit`) until `done` holds for the events so far.
  bool wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                   std::chrono::milliseconds limit = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }

  // Runs `f` on the events so far, under the lock the reader takes.
  template <class F>
  auto with_events(F f) {
    std::lock_guard lock(mutex_);
    return f(static_cast<const std::vector<Json>&>(events_));
  }

  // The events so far with this name, their payloads in order.
  std::vector<Json> payloads(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_)
      if (e.at("event") == event) out.push_back(e.at("payload"));
    return out;
  }

 private:
  void read_lines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(process_.out, chunk, sizeof chunk);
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
    ::close(process_.out);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  HeadlessProcess process_;
  long next_id_ = 1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, Json> answers_;
  std::vector<Json> events_;
  bool ended_ = false;
};

}  // namespace mivo::testing
