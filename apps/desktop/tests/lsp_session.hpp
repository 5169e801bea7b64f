#pragma once
// A running mivo-headless for the language-server tests: requests one at a time (or sent
// without waiting), every event kept, and a workspace whose server is the scripted fake.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "workspace_fixture.hpp"

namespace mivo::testing {

class LspSession {
 public:
  explicit LspSession(const std::map<std::string, std::string>& env) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[0]);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::close(from_child[1]);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl(MIVO_HEADLESS, MIVO_HEADLESS, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    reader_ = std::thread([this, fd = from_child[0]] { read_lines(fd); });
  }
  ~LspSession() {
    if (in_ != nullptr) std::fclose(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }
  LspSession(const LspSession&) = delete;
  LspSession& operator=(const LspSession&) = delete;

  // Sends a request and returns its id without waiting.
  long send(const std::string& cmd, Json args = Json::object()) {
    const long id = next_id_++;
    Json line = request(cmd, std::move(args));
    line["id"] = id;
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), in_);
    std::fflush(in_);
    return id;
  }

  // Waits (up to `limit`) for the answer of `id`: {"ok": ...} or {"err": ...}.
  Json wait(long id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.count(id) > 0 || ended_; }) || !answers_.count(id))
      throw std::runtime_error("no answer for request " + std::to_string(id));
    return answers_[id];
  }

  Json call(const std::string& cmd, Json args = Json::object()) { return wait(send(cmd, std::move(args))); }

  std::vector<Json> snapshots() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const Json& e : events_)
      if (e.at("event") == "mivo://lsp-snapshot") out.push_back(e.at("payload"));
    return out;
  }

  // Waits until some snapshot satisfies `pred`.
  template <class F>
  bool wait_snapshot(F pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const Json& e : events_)
        if (e.at("event") == "mivo://lsp-snapshot" && pred(e.at("payload"))) return true;
      return false;
    });
  }

 private:
  void read_lines(int fd) {
    std::FILE* out = ::fdopen(fd, "r");
    std::string buffer;
    int c;
    while (true) {
      buffer.clear();
      while ((c = std::fgetc(out)) != EOF && c != '\n') buffer.push_back(static_cast<char>(c));
      if (!buffer.empty()) {
        Json line = Json::parse(buffer);
        std::lock_guard lock(mutex_);
        if (line.contains("event")) {
          events_.push_back(std::move(line));
        } else {
          const long id = line.at("id").get<long>();
          line.erase("id");
          answers_[id] = std::move(line);
        }
        changed_.notify_all();
      }
      if (c == EOF) break;
    }
    std::fclose(out);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, Json> answers_;
  std::vector<Json> events_;
  bool ended_ = false;
  long next_id_ = 1;
};

}  // namespace mivo::testing
