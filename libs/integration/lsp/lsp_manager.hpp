#pragma once
// The per-workspace set of configured language servers. Built by open_workspace once
// language-server support lands; until then no manager is ever stored.

namespace mivo::lsp {

class LspManager;

}  // namespace mivo::lsp
