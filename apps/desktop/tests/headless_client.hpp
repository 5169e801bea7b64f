#pragma once
// Runs mivo-headless on a list of requests and collects its output lines, for integration
// tests of the real dispatcher.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mivo::testing {

using Json = nlohmann::ordered_json;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// How long a test waits for what it expects before it counts the program as hung. Only a guard
// against hanging, never a measure: the machine may be fully loaded, and a sanitizer build runs
// several times slower.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(kSanitized ? 240 : 90);

// Polls until `done` holds, or until the test's patience runs out (the program is taken to hang).
template <class F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct HeadlessRun {
  std::map<long, Json> answers;  // by request id: {"ok": ...} or {"err": ...}
  std::vector<Json> events;      // {"event": ..., "payload": ...}
  std::vector<long> order;       // ids in the order their answers came

  const Json& answer(long id) const { return answers.at(id); }
  const Json& ok(long id) const { return answers.at(id).at("ok"); }
  const Json& err(long id) const { return answers.at(id).at("err"); }
};

// Each request is {"cmd": ..., "args": ...}; ids are assigned 1, 2, ... in order.
// `env` is put before the command line as NAME=value pairs.
inline HeadlessRun run_headless(const std::vector<Json>& requests,
                                const std::map<std::string, std::string>& env = {}) {
  namespace fs = std::filesystem;
  fs::path input = fs::temp_directory_path() /
                   ("mivo-headless-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".jsonl");
  {
    std::ofstream file(input);
    long id = 1;
    for (const Json& request : requests) {
      Json line = request;
      line["id"] = id++;
      file << line.dump() << "\n";
    }
  }
  std::string command = "env";
  for (const auto& [name, value] : env) command += " '" + name + "=" + value + "'";
  command += std::string(" '") + MIVO_HEADLESS + "' < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start mivo-headless");
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  int status = ::pclose(pipe);
  fs::remove(input);
  if (status != 0) throw std::runtime_error("mivo-headless exited with status " + std::to_string(status));

  HeadlessRun run;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    Json line = Json::parse(output.substr(start, end - start));
    start = end + 1;
    if (line.contains("event")) {
      run.events.push_back(std::move(line));
    } else {
      long id = line.at("id").get<long>();
      run.order.push_back(id);
      line.erase("id");
      run.answers[id] = std::move(line);
    }
  }
  return run;
}

inline Json request(const std::string& cmd, Json args = Json::object()) {
  return Json{{"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace mivo::testing
