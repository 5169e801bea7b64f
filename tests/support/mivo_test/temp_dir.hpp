/*
 * Gives tests a fresh directory that is deleted with all its contents when the TempDir is
 * destroyed. It also offers helpers that write and read whole files as raw bytes, and a guard that
 * changes the working directory until the end of a scope. Both classes hold state that must be
 * undone exactly once, so copying them is disabled.
 */
#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace mivo::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mivo-test") {
    // mkdtemp overwrites the trailing six X's in place, so the pattern string's buffer then holds
    // the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Canonical, so that expected messages match the guards' resolved paths.
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // This is plain string joining, so dir / "a/b.txt" gives "<path>/a/b.txt", and the result is not
  // normalized.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  // Reads to end of file, so an empty file yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Switches the working directory for one scope.
class ScopedCwd {
 public:
  // saved_ is set before the body changes directory, so the destructor restores the directory that
  // was current on entry.
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace mivo::testing
