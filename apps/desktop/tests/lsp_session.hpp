#pragma once
// A running mivo-headless for the language-server tests: requests one at a time (or sent
// without waiting), every event kept, and a workspace whose server is the scripted fake.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "headless_process.hpp"
#include "workspace_fixture.hpp"

namespace mivo::testing {

class LspSession : public ListeningHost {
 public:
  explicit LspSession(const std::map<std::string, std::string>& env) : ListeningHost(env) {}

  // As the host's own, with the patience of these tests.
  Json wait(long id, std::chrono::milliseconds limit = kPatience) { return ListeningHost::wait(id, limit); }
  Json call(const std::string& cmd, Json args = Json::object(), std::chrono::milliseconds limit = kPatience) {
    return wait(send(cmd, std::move(args)), limit);
  }

  std::vector<Json> snapshots() { return payloads("mivo://lsp-snapshot"); }

  // Waits until some snapshot satisfies `pred`.
  template <class F>
  bool wait_snapshot(F pred, std::chrono::milliseconds limit = kPatience) {
    return wait_events(
        [&](const std::vector<Json>& events) {
          for (const Json& e : events)
            if (e.at("event") == "mivo://lsp-snapshot" && pred(e.at("payload"))) return true;
          return false;
        },
        limit);
  }
};

}  // namespace mivo::testing
