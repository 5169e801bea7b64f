#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"

namespace mivo::desktop::commands {

std::uint64_t create_terminal(CommandContext& ctx, std::optional<std::string> cwd);
// `consumed`: how much of the terminal's output (UTF-16 code units) the page has taken since it
// last said so; the shell's output is held back while too much is outstanding.
void write_terminal(CommandContext& ctx, std::uint64_t terminal_id, std::string data,
                    std::optional<std::uint64_t> consumed);
void resize_terminal(CommandContext& ctx, std::uint64_t terminal_id, std::uint16_t cols, std::uint16_t rows);
void close_terminal(CommandContext& ctx, std::uint64_t terminal_id);

}  // namespace mivo::desktop::commands
