/*
 * Declares the language-server commands: a JSON snapshot of the servers' state, two calls that
 * keep a server's copy of an open document in step with the editor, and the position and symbol
 * queries, which return NowOrLater so they can wait for the file's server to start.
 */
#pragma once

#include <string>

#include "common.hpp"
#include "mivo/model/records.hpp"

namespace mivo::desktop::commands {

Json get_lsp_snapshot(CommandContext& ctx);
void sync_text_document(CommandContext& ctx, std::string path, std::string content);
void close_text_document(CommandContext& ctx, std::string path);
// The queries answer later while their server starts, holding no thread meanwhile.
NowOrLater get_lsp_hover(CommandContext& ctx, LspTextDocumentQuery query);
NowOrLater get_lsp_completions(CommandContext& ctx, LspTextDocumentQuery query);
NowOrLater get_lsp_definition(CommandContext& ctx, LspTextDocumentQuery query);
NowOrLater get_lsp_references(CommandContext& ctx, LspTextDocumentQuery query);
NowOrLater get_lsp_document_symbols(CommandContext& ctx, std::string path);
NowOrLater prepare_lsp_rename(CommandContext& ctx, LspTextDocumentQuery query);
NowOrLater rename_symbol(CommandContext& ctx, LspRenameQuery query);

}  // namespace mivo::desktop::commands
