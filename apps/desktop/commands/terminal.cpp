#include "terminal.hpp"

namespace mivo::desktop::commands {

namespace {

[[noreturn]] void no_session(std::uint64_t id) {
  throw AppError(ErrorKind::Unknown, "Terminal session " + std::to_string(id) + " is not available");
}

}  // namespace

std::uint64_t create_terminal(CommandContext& ctx, std::optional<std::string>) {
  workspace_root(ctx.state);
  not_available("create_terminal");
}
void write_terminal(CommandContext&, std::uint64_t terminal_id, std::string) { no_session(terminal_id); }
void resize_terminal(CommandContext&, std::uint64_t terminal_id, std::uint16_t, std::uint16_t) {
  no_session(terminal_id);
}
void close_terminal(CommandContext&, std::uint64_t terminal_id) { no_session(terminal_id); }

}  // namespace mivo::desktop::commands
