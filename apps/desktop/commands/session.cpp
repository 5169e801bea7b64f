#include "session.hpp"

#include "mivo/model/store.hpp"

namespace mivo::desktop::commands {

// The session is kept as the page wrote it: paths are neither checked nor rewritten.

SessionState read_session(CommandContext& ctx) {
  auto slot = ctx.state.workspace.lock();
  return load_session(metadata_dir(held_workspace(slot).root));
}

void write_session(CommandContext& ctx, SessionState session) {
  auto slot = ctx.state.workspace.lock();
  save_session(metadata_dir(held_workspace(slot).root), session);
}

}  // namespace mivo::desktop::commands
