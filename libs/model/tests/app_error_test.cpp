/*
 * Tests for AppError: the name and display text of each ErrorKind, its JSON form, how
 * operating-system error numbers and std::error_code values map to kinds and message text, and the
 * serialization helper. Messages are compared as exact strings, so any change to the wording of a
 * kind or of the system text shows up here.
 */
#include "mivo/model/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "mivo/model/json.hpp"

namespace mivo {
namespace {

// Display text is a fixed prefix for each kind followed by the message; WorkspaceNotOpen alone
// ignores the message "m" and shows fixed text.
TEST(AppError, NamesAndDisplayTextsOfEveryKind) {
  struct Case {
    ErrorKind kind;
    const char* name;
    const char* display;
  };
  const Case cases[] = {
      {ErrorKind::PathNotFound, "PathNotFound", "Path not found: m"},
      {ErrorKind::NotADirectory, "NotADirectory", "Not a directory: m"},
      {ErrorKind::PermissionDenied, "PermissionDenied", "Permission denied: m"},
      {ErrorKind::MetadataCorrupt, "MetadataCorrupt", "Workspace metadata is corrupt or missing: m"},
      {ErrorKind::IoError, "IoError", "IO error: m"},
      {ErrorKind::SerializationError, "SerializationError", "Serialization error: m"},
      {ErrorKind::WorkspaceNotOpen, "WorkspaceNotOpen", "No workspace is currently open"},
      {ErrorKind::LspUnavailable, "LspUnavailable", "Language server unavailable: m"},
      {ErrorKind::LspTimeout, "LspTimeout", "Language server request timed out: m"},
      {ErrorKind::LspRequestFailed, "LspRequestFailed", "Language server request failed: m"},
      {ErrorKind::LspConfigError, "LspConfigError", "Language server configuration error: m"},
      {ErrorKind::Unknown, "Unknown", "Unknown error: m"},
  };
  // SCOPED_TRACE tags each failure with the kind's name, so a failing row is identified without a
  // separate test per kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(kind_name(c.kind), c.name);
    EXPECT_EQ(AppError(c.kind, "m").display(), c.display);
  }
  EXPECT_EQ(AppError::workspace_not_open().display(), "No workspace is currently open");
}

TEST(AppError, JsonFormCarriesTheMessageAloneExceptForWorkspaceNotOpen) {
  EXPECT_EQ(write_compact(AppError(ErrorKind::PathNotFound, "/w/a.md").to_json()),
            R"({"kind":"PathNotFound","message":"/w/a.md"})");
  EXPECT_EQ(write_compact(AppError(ErrorKind::IoError, "").to_json()), R"({"kind":"IoError","message":""})");
  // An empty message still gives a "message" key holding "", while WorkspaceNotOpen has no message
  // key at all.
  EXPECT_EQ(write_compact(AppError::workspace_not_open().to_json()), R"({"kind":"WorkspaceNotOpen"})");
}

// Only ENOENT, EPERM and EACCES get their own kinds here; the other listed errors fall to IoError.
// The message is the strerror text plus " (os error N)".
TEST(AppError, OperatingSystemErrorsMapToKinds) {
  struct Case {
    int err;
    ErrorKind kind;
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::PathNotFound},   {EPERM, ErrorKind::PermissionDenied}, {EACCES, ErrorKind::PermissionDenied},
      {EISDIR, ErrorKind::IoError},        {EEXIST, ErrorKind::IoError},         {ENOTEMPTY, ErrorKind::IoError},
      {ENOTDIR, ErrorKind::IoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    AppError e = AppError::from_errno(c.err);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), std::string(std::strerror(c.err)) + " (os error " + std::to_string(c.err) + ")");
    // Both error categories give an AppError equal to the errno one, so callers may pass either.
    EXPECT_EQ(AppError::from_error_code(std::error_code(c.err, std::generic_category())), e);
    EXPECT_EQ(AppError::from_error_code(std::error_code(c.err, std::system_category())), e);
  }
  EXPECT_EQ(AppError::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
}

TEST(AppError, FilesystemFailuresKeepTheSystemText) {
  std::error_code ec;
  (void)std::filesystem::file_size("/nonexistent/mivo-test-file", ec);
  ASSERT_TRUE(ec);
  AppError e = AppError::from_error_code(ec);
  EXPECT_EQ(e.kind(), ErrorKind::PathNotFound);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

TEST(AppError, SerializationCarriesTheWriterMessage) {
  AppError e = AppError::serialization("bad text");
  EXPECT_EQ(e.kind(), ErrorKind::SerializationError);
  EXPECT_EQ(e.display(), "Serialization error: bad text");
}

}  // namespace
}  // namespace mivo
