// libFuzzer target for the request path: any bytes are read as one request line the way the
// hosts read them (depth-bounded), and a request that has a command is dispatched against an
// application with no workspace open, its per-user files in a temporary folder. Commands that
// would reach outside that folder (opening a workspace creates a store in any folder) are not
// dispatched. Run it with: scripts/dev fuzz request

#include <stdlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "blocking_pool.hpp"
#include "dispatcher.hpp"
#include "mivo/model/json.hpp"
#include "mivo/shell/request.hpp"

namespace {

class NullEmitter : public mivo::shell::Emitter {
 public:
  void emit(const std::string&, mivo::Json) override {}
};

struct Host {
  std::shared_ptr<mivo::desktop::AppState> state = std::make_shared<mivo::desktop::AppState>();
  std::shared_ptr<mivo::desktop::BlockingPool> pool = std::make_shared<mivo::desktop::BlockingPool>();
  mivo::desktop::Dispatcher dispatch{state, pool};
  NullEmitter emitter;
};

Host* host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/mivo-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  ::setenv("HOME", dir, 1);
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  host = new Host;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mivo::shell::ParsedRequest parsed =
      mivo::shell::parse_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.is_json() || parsed.too_deep || !parsed.value.is_object()) return 0;
  auto cmd = parsed.value.find("cmd");
  if (cmd == parsed.value.end() || !cmd->is_string()) return 0;
  const std::string name = cmd->get<std::string>();
  if (name == "open_workspace" || name == "open_externally") return 0;
  mivo::Json args = parsed.value.contains("args") ? std::move(parsed.value["args"]) : mivo::Json::object();
  if (!args.is_object()) return 0;

  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  auto reply = [&](mivo::shell::Answer answer) {
    // Every answer must be writable as JSON text.
    (void)mivo::write_compact(answer.value);
    std::lock_guard lock(mutex);
    done = true;
    answered.notify_all();
  };
  if (!host->dispatch(name, std::move(args), reply, host->emitter)) return 0;
  std::unique_lock lock(mutex);
  answered.wait(lock, [&] { return done; });
  return 0;
}
