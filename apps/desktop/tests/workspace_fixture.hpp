#pragma once
// A throw-away workspace for the command tests: a temporary folder holding the workspace `ws`,
// the configuration and home folders, and helpers that run requests through mivo-headless
// with the workspace opened first.

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "headless_client.hpp"
#include "mivo_test/temp_dir.hpp"

namespace mivo::testing {

namespace fs = std::filesystem;

inline bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

inline std::string error_kind(const Json& err) { return err.is_object() ? err.value("kind", "") : "<text>"; }

inline std::string error_message(const Json& err) { return err.is_object() ? err.value("message", "") : ""; }

// Sets or unsets environment variables of this process (and so of mivo-headless) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The answers of one run, by the position of the request in the caller's list.
struct Answers {
  HeadlessRun run;
  long offset = 0;  // requests the fixture put before the caller's

  const Json& answer(std::size_t i) const { return run.answer(static_cast<long>(i) + 1 + offset); }
  const Json& ok(std::size_t i) const { return run.ok(static_cast<long>(i) + 1 + offset); }
  const Json& err(std::size_t i) const { return run.err(static_cast<long>(i) + 1 + offset); }
  bool is_ok(std::size_t i) const { return answer(i).contains("ok"); }
};

class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(ws);
    fs::create_directories(home);
    fs::create_directories(config_home);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string operator/(const std::string& relative) const { return dir_ / relative; }
  // A path inside the workspace.
  std::string in_ws(const std::string& relative) const { return ws + "/" + relative; }

  // The application's configuration directory under this sandbox.
  std::string config_dir() const { return config_home + "/mivo"; }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars = {{"XDG_CONFIG_HOME", config_home}, {"HOME", home}};
    for (const auto& [name, value] : extra_env) vars[name] = value;
    return vars;
  }

  // Runs the requests with nothing opened first.
  Answers run_plain(const std::vector<Json>& requests) const { return Answers{run_headless(requests, env()), 0}; }

  // Runs the requests after open_workspace of `ws`, which must succeed.
  Answers run(const std::vector<Json>& requests) const {
    std::vector<Json> all = {request("open_workspace", {{"path", ws}})};
    all.insert(all.end(), requests.begin(), requests.end());
    Answers answers{run_headless(all, env()), 1};
    if (!answers.run.answer(1).contains("ok"))
      throw std::runtime_error("open_workspace failed: " + answers.run.answer(1).dump());
    return answers;
  }

  std::map<std::string, std::string> extra_env;

 private:
  const TempDir dir_{"mivo-cmds"};
  const std::string& base_ = dir_.path();

 public:
  const std::string ws = base_ + "/ws";
  const std::string home = base_ + "/home";
  const std::string config_home = base_ + "/config";
};

// Every regular file of the user's journal of saves (in the configuration folder), links not
// followed, with its bytes.
inline std::map<std::string, std::string> journal_files(const Sandbox& box) {
  std::map<std::string, std::string> out;
  const std::string dir = box.config_dir() + "/recovery";
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && !entry.is_symlink()) out[entry.path().string()] = read_bytes(entry.path().string());
  return out;
}

// A small file system of its own (tmpfs of `bytes`) on `path` for the scope, so that a write
// there runs out of room part way. Not mounted where the system allows no mounts.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, std::size_t bytes) : path_(path) {
    fs::create_directories(path);
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace mivo::testing
