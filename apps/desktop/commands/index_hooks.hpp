#pragma once
// Where the file commands hand work to the workspace index: each starts a detached thread
// whose result nobody waits for (a failure leaves the stored index as it was).

#include <exception>
#include <string>
#include <thread>

#include "structure/index.hpp"

namespace mivo::desktop::commands {

// The full build of a workspace's index, started when the workspace opens.
inline void start_full_index_build(const std::string& root) {
  std::thread([root] {
    try {
      structure::rebuild_workspace_index(root);
    } catch (const std::exception&) {
    }
  }).detach();
}

// The re-index of one file after write_file has written it.
inline void start_file_reindex(const std::string& root, const std::string& path) {
  std::thread([root, path] {
    try {
      structure::refresh_workspace_index(root, path);
    } catch (const std::exception&) {
    }
  }).detach();
}

}  // namespace mivo::desktop::commands
