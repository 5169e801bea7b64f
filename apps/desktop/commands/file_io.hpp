#pragma once
// File-system pieces shared by the file, metadata and base64 commands.

#include <optional>
#include <string>
#include <string_view>

#include "mivo/model/beneath.hpp"

namespace mivo::desktop::commands {

// The directory that holds `path`'s last component; none for a file-system root ("/").
// Trailing separators are ignored, and a bare name's directory is the working directory ".".
std::optional<std::string> parent_dir(std::string_view path);

// The last component of `path` ("" for "/", "." or a name ending in ".."), trailing
// separators and "." components ignored.
std::string last_component(std::string_view path);

// The whole content of a regular file beneath the workspace root (links that stay inside
// followed). Never opens a pipe, socket or device: anything that is not a regular file fails
// with IoError "{path} is not a regular file", a directory with the system's EISDIR error.
// Other failures are mapped; an escape is the guard's PermissionDenied.
std::string read_regular_file(const RootDir& root, const std::string& path);

// IoError "{path} is not a regular file".
[[noreturn]] void throw_not_regular(std::string_view path);

}  // namespace mivo::desktop::commands
