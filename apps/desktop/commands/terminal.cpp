#include "terminal.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "mivo/model/paths.hpp"
#include "terminal/terminal_manager.hpp"

namespace mivo::desktop::commands {

namespace {

// The folder a new shell starts in: `cwd` or the workspace root; a file stands for its folder.
std::string terminal_directory(AppState& state, const std::optional<std::string>& cwd) {
  // The workspace slot stays locked for the whole choice, so the root cannot change between the
  // checks below.
  auto slot = state.workspace.lock();
  const std::string root = held_workspace(slot).root;
  std::string candidate = cwd ? *cwd : root;
  struct stat st {};
  // A regular file is replaced by its folder; a bare name such as "notes.txt" has an empty parent,
  // so the root is used instead.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::string parent = std::filesystem::path(candidate).parent_path().string();
    candidate = parent.empty() || parent == candidate ? root : parent;
  }
  // The containment check comes after the file-to-folder step, so a file's parent is checked as
  // well.
  ensure_inside_workspace(root, candidate);
  if (::stat(candidate.c_str(), &st) != 0) throw AppError(ErrorKind::PathNotFound, path_display(candidate));
  if (!S_ISDIR(st.st_mode)) throw AppError(ErrorKind::NotADirectory, path_display(candidate));
  return candidate;
}

Json output_json(terminal::TerminalOutput&& out) {
  Json j = Json::object();
  j["terminal_id"] = out.terminal_id;
  j["data"] = std::move(out.data);
  return j;
}

Json exit_json(const terminal::TerminalExit& exit) {
  Json j = Json::object();
  j["terminal_id"] = exit.terminal_id;
  j["exit_code"] = exit.exit_code;
  // A missing signal is written as JSON null rather than left out.
  j["signal"] = exit.signal ? Json(*exit.signal) : Json(nullptr);
  j["success"] = exit.success;
  return j;
}

}  // namespace

std::uint64_t create_terminal(CommandContext& ctx, std::optional<std::string> cwd) {
  std::string dir = terminal_directory(ctx.state, cwd);
  // The shell's emitter lives as long as the process, so the sessions' threads may keep it.
  shell::Emitter* emitter = &ctx.emitter;
  auto on_output = [emitter](terminal::TerminalOutput out) {
    // An emit failure is swallowed so that it never reaches the session code that called back.
    try {
      emitter->emit("mivo://terminal-output", output_json(std::move(out)));
    } catch (...) {
    }
  };
  auto on_exit = [emitter](terminal::TerminalExit exit) {
    try {
      emitter->emit("mivo://terminal-exit", exit_json(exit));
    } catch (...) {
    }
  };
  return terminal::create_terminal_session(ctx.state.terminals, std::move(dir), on_output, on_exit);
}

void write_terminal(CommandContext& ctx, std::uint64_t terminal_id, std::string data,
                    std::optional<std::uint64_t> consumed) {
  // Any acknowledgement is applied before the input is written, and the input is written either
  // way.
  if (consumed) terminal::acknowledge_terminal_output(*ctx.state.terminals, terminal_id, *consumed);
  terminal::write_terminal_input(*ctx.state.terminals, terminal_id, data);
}

void resize_terminal(CommandContext& ctx, std::uint64_t terminal_id, std::uint16_t cols, std::uint16_t rows) {
  terminal::resize_terminal_session(*ctx.state.terminals, terminal_id, cols, rows);
}

void close_terminal(CommandContext& ctx, std::uint64_t terminal_id) {
  terminal::kill_terminal_session(*ctx.state.terminals, terminal_id);
}

}  // namespace mivo::desktop::commands
