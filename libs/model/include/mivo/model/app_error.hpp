#pragma once
// The one error of every command and of the operations behind them.

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace mivo {

using Json = nlohmann::ordered_json;

enum class ErrorKind : std::uint8_t {
  PathNotFound,
  NotADirectory,
  PermissionDenied,
  MetadataCorrupt,
  IoError,
  SerializationError,
  WorkspaceNotOpen,
  LspUnavailable,
  LspTimeout,
  LspRequestFailed,
  LspConfigError,
  Unknown,
};

// Thrown by operations and caught by the dispatcher, which sends it to the page as JSON.
class AppError : public std::exception {
 public:
  AppError(ErrorKind kind, std::string message);
  static AppError workspace_not_open() { return AppError(ErrorKind::WorkspaceNotOpen, {}); }

  // An operating-system error number: ENOENT -> PathNotFound, EPERM/EACCES -> PermissionDenied,
  // anything else IoError. The message is "<strerror text> (os error N)".
  static AppError from_errno(int err);
  static AppError from_error_code(const std::error_code& ec);
  // A failure of the JSON writer.
  static AppError serialization(std::string message) {
    return AppError(ErrorKind::SerializationError, std::move(message));
  }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // "Path not found: {message}" and so on; "No workspace is currently open" for WorkspaceNotOpen.
  std::string display() const;
  // {"kind": name, "message": text}; {"kind": "WorkspaceNotOpen"} alone for that kind.
  Json to_json() const;

  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const AppError& a, const AppError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
};

const char* kind_name(ErrorKind kind) noexcept;

// The message of an operating-system error number: "<strerror text> (os error N)".
std::string os_error_message(int err);

}  // namespace mivo
