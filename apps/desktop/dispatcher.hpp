#pragma once
// Routes the page's named commands to their handlers: binds the arguments by exact key,
// runs synchronous commands on the calling (GUI) thread and the heavy ones on the blocking
// pool, and turns every outcome into an answer.

#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "blocking_pool.hpp"
#include "mivo/shell/shell.hpp"

namespace mivo::desktop {

// A handler's answer already written as compact JSON text (for answers too large to build
// as a document first).
struct JsonText {
  std::string text;
};

// Thrown by a handler that writes its own answer when a value cannot be written (text that is
// not UTF-8): the answer is then the writer's message as plain text, as for any other answer.
struct UnwritableAnswer {
  std::string message;
};

// What a handler gets besides its arguments.
struct CommandContext {
  AppState& state;
  shell::Emitter& emitter;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<BlockingPool> pool);

  // Returns false, doing nothing else, when `name` is not a command.
  bool operator()(const std::string& name, Json args, shell::Reply reply, shell::Emitter& emitter) const;

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<BlockingPool> pool_;
};

// The plain-text answer for a name that is not a command.
std::string command_not_found_text(std::string_view name);

}  // namespace mivo::desktop
