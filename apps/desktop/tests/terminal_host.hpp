#pragma once
// A running mivo-headless for the terminal tests: requests one at a time, with every event the
// host prints collected by a reader thread so that tests can wait for output and exits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"

namespace mivo::testing {

class TerminalHost : public ListeningHost {
 public:
  // `prepare` runs in the child just before mivo-headless starts.
  explicit TerminalHost(const std::map<std::string, std::string>& env, std::function<void()> prepare = {})
      : ListeningHost(env, prepare) {}

  // The output of one terminal so far, and the sizes of its chunks.
  std::string output(std::uint64_t id, std::vector<std::size_t>* sizes = nullptr) {
    return with_events([&](const std::vector<Json>& events) { return output_of(events, id, sizes); });
  }

  // How many bytes of output one terminal has sent so far.
  std::size_t output_size(std::uint64_t id) {
    return with_events([&](const std::vector<Json>& events) {
      std::size_t n = 0;
      for (const Json& e : events)
        if (e["event"] == "mivo://terminal-output" && e["payload"]["terminal_id"] == id)
          n += e["payload"]["data"].get_ref<const std::string&>().size();
      return n;
    });
  }

  bool wait_output(std::uint64_t id, const std::string& needle) {
    return wait_events(
        [&](const std::vector<Json>& events) { return output_of(events, id).find(needle) != std::string::npos; },
        kPatience);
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
    }, kPatience);
    return found;
  }

 private:
  static std::string output_of(const std::vector<Json>& events, std::uint64_t id,
                               std::vector<std::size_t>* sizes = nullptr) {
    std::string text;
    for (const Json& e : events) {
      if (e["event"] != "mivo://terminal-output" || e["payload"]["terminal_id"] != id) continue;
      const auto& data = e["payload"]["data"].get_ref<const std::string&>();
      if (sizes) sizes->push_back(data.size());
      text += data;
    }
    return text;
  }
};

}  // namespace mivo::testing
