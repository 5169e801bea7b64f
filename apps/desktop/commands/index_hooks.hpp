#pragma once
// Where the file commands hand work to the workspace index. The work runs in the background
// and nobody waits for its result (a failure leaves the stored index as it was).

#include <string>

#include "structure/index_schedule.hpp"

namespace mivo::desktop::commands {

// The full build of a workspace's index, started when the workspace opens. A build still
// running for an earlier open stops without writing.
inline void start_full_index_build(const std::string& root) { structure::schedule_full_rebuild(root); }

// The re-index of one file after write_file has written it.
inline void start_file_reindex(const std::string& root, const std::string& path) {
  structure::schedule_file_refresh(root, path);
}

}  // namespace mivo::desktop::commands
