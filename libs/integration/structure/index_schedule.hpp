#pragma once
// The background index work of the file commands: the full build when a workspace opens and
// the re-index of one file after a save. One thread does it all, one job at a time, so opening
// folders over and over never piles up builds or threads. A new full build makes the one in
// progress stop early without writing; pending re-indexes of the same file are merged.
// Failures are dropped: the stored index then stays as it was.

#include <chrono>
#include <string>

namespace mivo::structure {

void schedule_full_rebuild(const std::string& root);
void schedule_file_refresh(const std::string& root, const std::string& path);

// Blocks, at most `limit`, until the re-indexes of files of `root` queued so far have run, so
// that a command reading the index right after a save answers with what was saved.
void wait_for_queued_refreshes(const std::string& root, std::chrono::milliseconds limit);

// Blocks until every job scheduled so far has finished (for tests and benchmarks).
void wait_for_scheduled_index_work();

}  // namespace mivo::structure
