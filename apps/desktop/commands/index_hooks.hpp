#pragma once
// Where the file commands hand work to the workspace index. The work runs in the background
// and nobody waits for its result (a failure leaves the stored index as it was).

#include <chrono>
#include <string>

#include "structure/index_schedule.hpp"

namespace mivo::desktop::commands {

// The full build of a workspace's index, started when the workspace opens. A build still
// running for an earlier open stops without writing.
inline void start_full_index_build(const std::string& root) { structure::schedule_full_rebuild(root); }

// The re-index of one path after a file command changed what is there: a file written or
// created, or an entry renamed, moved or deleted (a folder takes the files below it along).
inline void start_file_reindex(const std::string& root, const std::string& path) {
  structure::schedule_file_refresh(root, path);
}

// Commands that answer from the index wait for the re-indexes of saves already made, at most
// this long: a slow disk makes them answer from the index as it stands rather than hang.
inline constexpr std::chrono::seconds kQueuedReindexWait{5};

inline void wait_for_queued_reindexes(const std::string& root) {
  structure::wait_for_queued_refreshes(root, kQueuedReindexWait);
}

}  // namespace mivo::desktop::commands
