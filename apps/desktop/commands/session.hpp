/*
 * Declares the commands that load and save the open workspace's session state.
 */
#pragma once

#include "common.hpp"
#include "mivo/model/records.hpp"

namespace mivo::desktop::commands {

SessionState read_session(CommandContext& ctx);
void write_session(CommandContext& ctx, SessionState session);

}  // namespace mivo::desktop::commands
