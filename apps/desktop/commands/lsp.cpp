#include "lsp.hpp"

namespace mivo::desktop::commands {

namespace {

// Language servers are not part of this version: no manager is ever active.
[[noreturn]] void no_manager() {
  throw AppError(ErrorKind::LspUnavailable, "no language-server manager is active");
}

void require_workspace(CommandContext& ctx) { workspace_root(ctx.state); }

}  // namespace

Json get_lsp_snapshot(CommandContext&) { no_manager(); }
void sync_text_document(CommandContext& ctx, std::string, std::string) { require_workspace(ctx); no_manager(); }
void close_text_document(CommandContext& ctx, std::string) { require_workspace(ctx); no_manager(); }
Json get_lsp_hover(CommandContext& ctx, LspTextDocumentQuery) { require_workspace(ctx); no_manager(); }
Json get_lsp_completions(CommandContext& ctx, LspTextDocumentQuery) { require_workspace(ctx); no_manager(); }
Json get_lsp_definition(CommandContext& ctx, LspTextDocumentQuery) { require_workspace(ctx); no_manager(); }
Json get_lsp_references(CommandContext& ctx, LspTextDocumentQuery) { require_workspace(ctx); no_manager(); }
Json get_lsp_document_symbols(CommandContext& ctx, std::string) { require_workspace(ctx); no_manager(); }
Json prepare_lsp_rename(CommandContext& ctx, LspTextDocumentQuery) { require_workspace(ctx); no_manager(); }
Json rename_symbol(CommandContext& ctx, LspRenameQuery) { require_workspace(ctx); no_manager(); }

}  // namespace mivo::desktop::commands
