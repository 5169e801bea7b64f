// Holds the workspace's symbols off the page's thread and ranks them for the palette.
//   {type: 'load', id, text, root}: reads the answer of get_workspace_symbols (its JSON text),
//     answers {id, count} or {id, error}
//   {type: 'rank', id, query}: answers {id, hits}, the best symbols for the query

import { rankSymbols, symbolTableOfText, type SymbolTable } from './symbolTable';
import type { SymbolsRequest } from './workspaceSymbols';

let table: SymbolTable | null = null;

self.onmessage = (event: MessageEvent<SymbolsRequest>) => {
  const request = event.data;
  if (request.type === 'rank') {
    self.postMessage({ id: request.id, hits: table ? rankSymbols(table, request.query) : [] });
    return;
  }
  table = null;
  try {
    table = symbolTableOfText(request.text, request.root);
    self.postMessage({ id: request.id, count: table.count });
  } catch (error) {
    self.postMessage({ id: request.id, error: String(error) });
  }
};
