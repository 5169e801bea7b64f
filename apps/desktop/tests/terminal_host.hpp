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

// How long a terminal test waits for something that must happen. It only guards against a
// hang: a loaded machine, and the sanitizers more so, may take many times a quiet machine's time.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(kSanitized ? 240 : 90);

// Polls until `done` holds, or gives up after `limit`.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
