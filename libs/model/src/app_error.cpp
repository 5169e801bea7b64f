/*
 * Maps each ErrorKind to a name and a display prefix through one table indexed by the kind's
 * integer value, and builds AppError values from errno codes and std::error_code. Both display and
 * to_json read that table, and both leave out the message for WorkspaceNotOpen.
 */
#include "mivo/model/app_error.hpp"

#include <cerrno>
#include <cstring>

namespace mivo {

namespace {

struct KindInfo {
  const char* name;
  const char* prefix;  // display text before the message
};

// The entries must stay in ErrorKind's value order, because kind_name and display index this array
// by static_cast<int>(kind).
constexpr KindInfo kKinds[] = {
    {"PathNotFound", "Path not found: "},
    {"NotADirectory", "Not a directory: "},
    {"PermissionDenied", "Permission denied: "},
    {"MetadataCorrupt", "Workspace metadata is corrupt or missing: "},
    {"IoError", "IO error: "},
    {"SerializationError", "Serialization error: "},
    {"WorkspaceNotOpen", "No workspace is currently open"},
    {"LspUnavailable", "Language server unavailable: "},
    {"LspTimeout", "Language server request timed out: "},
    {"LspRequestFailed", "Language server request failed: "},
    {"LspConfigError", "Language server configuration error: "},
    {"Unknown", "Unknown error: "},
};

}  // namespace

AppError::AppError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

const char* kind_name(ErrorKind kind) noexcept { return kKinds[static_cast<int>(kind)].name; }

std::string os_error_message(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // For example, ENOENT gives "No such file or directory (os error 2)".
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

AppError AppError::from_errno(int err) {
  ErrorKind kind = ErrorKind::IoError;
  if (err == ENOENT) kind = ErrorKind::PathNotFound;
  else if (err == EPERM || err == EACCES) kind = ErrorKind::PermissionDenied;
  return AppError(kind, os_error_message(err));
}

// Codes in the generic or system category are errno values and go through from_errno; any other
// category keeps its own message as an IoError.
AppError AppError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return AppError(ErrorKind::IoError, ec.message());
}

std::string AppError::display() const {
  // This kind's prefix is its whole text, so the message is not appended.
  if (kind_ == ErrorKind::WorkspaceNotOpen) return kKinds[static_cast<int>(kind_)].prefix;
  return kKinds[static_cast<int>(kind_)].prefix + message_;
}

Json AppError::to_json() const {
  Json j = Json::object();
  j["kind"] = kind_name(kind_);
  if (kind_ != ErrorKind::WorkspaceNotOpen) j["message"] = message_;
  return j;
}

}  // namespace mivo
