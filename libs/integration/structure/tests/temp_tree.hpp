#pragma once
// A throw-away directory tree for the task, index and search tests.

#include <filesystem>
#include <string>

#include "mivo_test/temp_dir.hpp"

namespace mivo::structure::testing {

class TempTree : public mivo::testing::TempDir {
 public:
  TempTree() : TempDir("mivo-index") {}

  const std::string& root() const { return path(); }

  // Writes `bytes` at the relative path, creating its folders.
  std::string write(const std::string& relative, const std::string& bytes) const {
    const std::string path = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    mivo::testing::write_bytes(path, bytes);
    return path;
  }

  std::string read(const std::string& relative) const { return mivo::testing::read_bytes(*this / relative); }
};

}  // namespace mivo::structure::testing
