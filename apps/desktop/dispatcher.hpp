#pragma once
// Routes the page's named commands to their handlers: binds the arguments by exact key,
// runs synchronous commands on the calling (GUI) thread and the heavy ones on the blocking
// pool, and turns every outcome into an answer.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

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

// The rest of a command's work; its value or error is the command's answer.
using Continuation = std::function<Json()>;
// Hands over the rest of a command's work, which then runs on the blocking pool. Call it exactly
// once, from any thread.
using Resume = std::function<void(Continuation)>;

// What an asynchronous handler answers when the rest of its work must wait for something that
// announces its own end (a language server's start): `arrange` is called at once, on the
// handler's thread, and sees to it that the `Resume` it is given is called when that wait is
// over (at once, if it already is). No thread is held in between, so any number of commands may
// wait without keeping the others from the blocking pool.
struct Later {
  std::function<void(Resume)> arrange;
};

// A handler's answer now, or the rest of its work later.
using NowOrLater = std::variant<Json, Later>;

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
