#include "dispatcher.hpp"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "commands/files.hpp"
#include "commands/lsp.hpp"
#include "commands/search.hpp"
#include "commands/session.hpp"
#include "commands/structure.hpp"
#include "commands/terminal.hpp"
#include "commands/workspace.hpp"
#include "mivo/model/json.hpp"

namespace mivo::desktop {

namespace {

// A failure found while binding arguments; answered as plain text, the handler never runs.
struct BindError {
  std::string text;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One argument of a command: its key and, through T, its type.
template <class T>
struct Arg {
  const char* key;
};

template <class T>
T bind_arg(std::string_view command, const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (IsOptional<T>::value) {
      return T{};
    } else {
      throw BindError{"command " + std::string(command) + " missing required key " + key};
    }
  }
  try {
    return from_json<T>(*it);
  } catch (const CodecError& e) {
    throw BindError{"invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                    "`: " + e.what()};
  }
}

// A handler's result: a value, or the value's text when the handler wrote it itself, or the
// rest of its work later.
struct Result {
  Json value;
  std::string text;
  Later later;
};

using Runner = std::function<Result(CommandContext&, const Json&)>;

struct Command {
  std::string_view name;
  bool async;
  Runner run;
};

template <class R>
Result result_of(R&& result) {
  if constexpr (std::is_same_v<std::decay_t<R>, Json>) {
    return {std::forward<R>(result), {}, {}};
  } else if constexpr (std::is_same_v<std::decay_t<R>, JsonText>) {
    return {nullptr, std::move(result.text), {}};
  } else if constexpr (std::is_same_v<std::decay_t<R>, NowOrLater>) {
    if (Later* later = std::get_if<Later>(&result)) return {nullptr, {}, std::move(*later)};
    return {std::move(std::get<Json>(result)), {}, {}};
  } else {
    return {to_json(result), {}, {}};
  }
}

// Builds a command from its handler and its arguments, bound in the order given.
template <class F, class... A>
Command command(std::string_view name, bool async, F handler, Arg<A>... args) {
  return Command{name, async, [name, handler, args...](CommandContext& ctx, const Json& object) -> Result {
                   // Braced initialisation binds left to right: the first failure stops the rest.
                   std::tuple<A...> bound{bind_arg<A>(name, object, args.key)...};
                   return std::apply(
                       [&](auto&&... values) -> Result {
                         using R = std::invoke_result_t<F, CommandContext&, A...>;
                         if constexpr (std::is_void_v<R>) {
                           handler(ctx, std::move(values)...);
                           return {nullptr, {}, {}};
                         } else {
                           return result_of(handler(ctx, std::move(values)...));
                         }
                       },
                       std::move(bound));
                 }};
}

constexpr bool Sync = false;
constexpr bool Async = true;

using Str = std::string;
using OptStr = std::optional<std::string>;
using OptBool = std::optional<bool>;

const std::vector<Command>& table() {
  static const std::vector<Command> commands = {
      // workspace
      command("open_workspace", Sync, commands::open_workspace, Arg<Str>{"path"}),
      command("get_workspace_info", Sync, commands::get_workspace_info),
      command("close_workspace", Sync, commands::close_workspace),
      command("update_workspace_settings", Sync, commands::update_workspace_settings,
              Arg<WorkspaceSettings>{"settings"}),
      command("get_recent_files", Sync, commands::get_recent_files),
      command("record_recent_file", Sync, commands::record_recent_file, Arg<Str>{"path"}),
      command("get_app_settings", Sync, commands::get_app_settings),
      command("update_app_settings", Sync, commands::update_app_settings, Arg<AppSettings>{"settings"}),
      command("get_recent_workspaces", Sync, commands::get_recent_workspaces),
      command("remove_recent_workspace", Sync, commands::remove_recent_workspace, Arg<Str>{"path"}),
      command("record_recent_workspace", Sync, commands::record_recent_workspace, Arg<Str>{"path"}),
      // files
      command("list_directory", Sync, commands::list_directory, Arg<Str>{"path"},
              Arg<OptBool>{"show_hidden_files"}),
      command("read_file", Sync, commands::read_file, Arg<Str>{"path"}),
      command("write_file", Sync, commands::write_file, Arg<Str>{"path"}, Arg<Str>{"content"}),
      command("create_file", Sync, commands::create_file, Arg<Str>{"path"}),
      command("create_directory", Sync, commands::create_directory, Arg<Str>{"path"}),
      command("rename_file", Sync, commands::rename_file, Arg<Str>{"from"}, Arg<Str>{"to"}),
      command("delete_file", Sync, commands::delete_file, Arg<Str>{"path"}),
      // session
      command("read_session", Sync, commands::read_session),
      command("write_session", Sync, commands::write_session, Arg<SessionState>{"session"}),
      // file metadata, external opening and base64 reads
      command("get_file_metadata", Sync, commands::get_file_metadata, Arg<Str>{"path"}),
      command("open_externally", Sync, commands::open_externally, Arg<Str>{"path"}),
      command("read_file_base64", Sync, commands::read_file_base64, Arg<Str>{"path"}),
      // structure and search
      command("get_workspace_files", Async, commands::get_workspace_files, Arg<OptBool>{"include_hidden_files"}),
      command("get_symbols", Async, commands::get_symbols, Arg<Str>{"path"}),
      command("get_tasks", Async, commands::get_tasks),
      command("get_workspace_symbols", Async, commands::get_workspace_symbols),
      command("update_task", Async, commands::update_task, Arg<TaskUpdate>{"update"}),
      command("search_workspace", Async, commands::search_workspace, Arg<Str>{"query"}),
      // language servers (the queries wait for a server's answer, so never on the window's thread)
      command("get_lsp_snapshot", Sync, commands::get_lsp_snapshot),
      command("sync_text_document", Sync, commands::sync_text_document, Arg<Str>{"path"}, Arg<Str>{"content"}),
      command("close_text_document", Sync, commands::close_text_document, Arg<Str>{"path"}),
      command("get_lsp_hover", Async, commands::get_lsp_hover, Arg<LspTextDocumentQuery>{"query"}),
      command("get_lsp_completions", Async, commands::get_lsp_completions, Arg<LspTextDocumentQuery>{"query"}),
      command("get_lsp_definition", Async, commands::get_lsp_definition, Arg<LspTextDocumentQuery>{"query"}),
      command("get_lsp_references", Async, commands::get_lsp_references, Arg<LspTextDocumentQuery>{"query"}),
      command("get_lsp_document_symbols", Async, commands::get_lsp_document_symbols, Arg<Str>{"path"}),
      command("prepare_lsp_rename", Async, commands::prepare_lsp_rename, Arg<LspTextDocumentQuery>{"query"}),
      command("rename_symbol", Async, commands::rename_symbol, Arg<LspRenameQuery>{"query"}),
      // terminals
      command("create_terminal", Sync, commands::create_terminal, Arg<OptStr>{"cwd"}),
      command("write_terminal", Sync, commands::write_terminal, Arg<std::uint64_t>{"terminal_id"},
              Arg<Str>{"data"}, Arg<std::optional<std::uint64_t>>{"consumed"}),
      command("resize_terminal", Sync, commands::resize_terminal, Arg<std::uint64_t>{"terminal_id"},
              Arg<std::uint16_t>{"cols"}, Arg<std::uint16_t>{"rows"}),
      command("close_terminal", Sync, commands::close_terminal, Arg<std::uint64_t>{"terminal_id"}),
  };
  return commands;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : table())
    if (c.name == name) return &c;
  return nullptr;
}

// Runs one command, or the rest of one, to its answer. The writer's failure (text that is not
// UTF-8) becomes a plain-text error, as does a failed argument binding. A handler that answers
// later hands its arrangement to `later` and the answer returned means nothing.
template <class F>
shell::Answer execute(F&& run, Later* later = nullptr) {
  shell::Answer answer;
  try {
    Result result = run();
    if (result.later.arrange) {
      if (later == nullptr) throw AppError(ErrorKind::Unknown, "a command of the window's thread cannot answer later");
      *later = std::move(result.later);
      return answer;
    }
    // A handler that wrote its own text has checked it as the writer below would.
    if (!result.text.empty()) return {true, nullptr, std::move(result.text)};
    answer = {true, std::move(result.value)};
  } catch (const BindError& e) {
    return {false, e.text};
  } catch (const UnwritableAnswer& e) {
    return {false, e.message};
  } catch (const AppError& e) {
    answer = {false, e.to_json()};
  } catch (const std::exception& e) {
    answer = {false, AppError(ErrorKind::Unknown, e.what()).to_json()};
  }
  // A value the writer cannot write (text that is not UTF-8) answers with the writer's error.
  try {
    (void)write_compact(answer.value);
  } catch (const AppError& e) {
    return {false, e.message()};
  }
  return answer;
}

// Where the rest of a command that answers later is handed over: while the handler's thread is
// still arranging the wait, it is kept for that thread to run at once; afterwards it goes to the
// blocking pool.
struct Handover {
  std::mutex mutex;
  bool arranging = true;
  Continuation rest;
};

// Answers an asynchronous command on the pool thread that runs it, or, when it answers later,
// arranges that and lets the thread go.
template <class F>
void answer_async(F&& run, shell::Reply reply, std::weak_ptr<BlockingPool> pool) {
  Later later;
  shell::Answer answer = execute(std::forward<F>(run), &later);
  if (!later.arrange) {
    reply(std::move(answer));
    return;
  }
  auto shared_reply = std::make_shared<shell::Reply>(std::move(reply));
  auto handover = std::make_shared<Handover>();
  const auto finish = [shared_reply](const Continuation& rest) {
    (*shared_reply)(execute([&] { return Result{rest(), {}, {}}; }));
  };
  Resume resume = [handover, finish, pool](Continuation rest) {
    {
      std::lock_guard lock(handover->mutex);
      if (handover->arranging) {
        handover->rest = std::move(rest);
        return;
      }
    }
    // With no pool left the program is ending, and the reply is dropped unanswered.
    if (std::shared_ptr<BlockingPool> alive = pool.lock())
      alive->spawn([finish, rest = std::move(rest)] { finish(rest); });
  };
  try {
    later.arrange(resume);
  } catch (const std::exception& e) {
    // Nothing was arranged: the failure is the answer.
    std::lock_guard lock(handover->mutex);
    if (!handover->rest) handover->rest = [message = std::string(e.what())]() -> Json {
      throw AppError(ErrorKind::Unknown, message);
    };
  }
  Continuation rest;
  {
    std::lock_guard lock(handover->mutex);
    handover->arranging = false;
    rest = std::move(handover->rest);
  }
  if (rest) finish(rest);
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<BlockingPool> pool)
    : state_(std::move(state)), pool_(std::move(pool)) {}

bool Dispatcher::operator()(const std::string& name, Json args, shell::Reply reply, shell::Emitter& emitter) const {
  const Command* cmd = find_command(name);
  if (cmd == nullptr) return false;
  if (!cmd->async) {
    CommandContext ctx{*state_, emitter};
    reply(execute([&] { return cmd->run(ctx, args); }));
    return true;
  }
  pool_->spawn([cmd, state = state_, args = std::move(args), reply = std::move(reply), &emitter,
                pool = std::weak_ptr<BlockingPool>(pool_)]() mutable {
    CommandContext ctx{*state, emitter};
    answer_async([&] { return cmd->run(ctx, args); }, std::move(reply), pool);
  });
  return true;
}

}  // namespace mivo::desktop
