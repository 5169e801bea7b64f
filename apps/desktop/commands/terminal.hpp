#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"

namespace mivo::desktop::commands {

std::uint64_t create_terminal(CommandContext& ctx, std::optional<std::string> cwd);
void write_terminal(CommandContext& ctx, std::uint64_t terminal_id, std::string data);
void resize_terminal(CommandContext& ctx, std::uint64_t terminal_id, std::uint16_t cols, std::uint16_t rows);
void close_terminal(CommandContext& ctx, std::uint64_t terminal_id);

}  // namespace mivo::desktop::commands
