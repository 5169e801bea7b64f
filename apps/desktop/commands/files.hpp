/*
 * Declares the commands that list, read, write, create, rename and delete files and folders by
 * path, each taking the command context first and the path strings it acts on.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "mivo/model/records.hpp"

namespace mivo::desktop::commands {

std::vector<FileEntry> list_directory(CommandContext& ctx, std::string path, std::optional<bool> show_hidden_files);
std::string read_file(CommandContext& ctx, std::string path);
void write_file(CommandContext& ctx, std::string path, std::string content);
void create_file(CommandContext& ctx, std::string path);
void create_directory(CommandContext& ctx, std::string path);
void rename_file(CommandContext& ctx, std::string from, std::string to);
void delete_file(CommandContext& ctx, std::string path);

}  // namespace mivo::desktop::commands
