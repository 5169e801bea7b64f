#pragma once
// Spawning a child process: what every child of this program starts with.

#include <signal.h>
#include <spawn.h>

namespace mivo {

// Initialises `attributes` so that the child starts with no signal blocked and SIGPIPE at its
// default, whatever this process set up for itself. The caller destroys them.
inline void init_child_spawn_attributes(posix_spawnattr_t& attributes) {
  ::posix_spawnattr_init(&attributes);
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace mivo
