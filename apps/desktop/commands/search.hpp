#pragma once

#include <string>
#include <string_view>

#include "common.hpp"
#include "mivo/model/records.hpp"

namespace mivo::desktop::commands {

Json search_workspace(CommandContext& ctx, std::string query);

FileMetadata get_file_metadata(CommandContext& ctx, std::string path);
void open_externally(CommandContext& ctx, std::string path);
std::string read_file_base64(CommandContext& ctx, std::string path);

// The media type of a lower-case extension ("application/octet-stream" when not known).
std::string mime_type_for_extension(std::string_view extension);
// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace mivo::desktop::commands
