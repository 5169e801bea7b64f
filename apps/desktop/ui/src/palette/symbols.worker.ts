// Holds the workspace's symbols off the page's thread and ranks them for the palette.
//   {type: 'load', id, answer, root}: reads the answer of get_workspace_symbols (its JSON text, or
//     the shell's handle to it, read from here), answers {id, count} or {id, error}
//   {type: 'rank', id, query}: answers {id, hits}, the best symbols for the query

import { answerValueText } from '../answerText';
import { rankSymbols, symbolTableOfText, type SymbolTable } from './symbolTable';
import type { SymbolsRequest } from './workspaceSymbols';

let table: SymbolTable | null = null;
let loads = 0;

self.onmessage = async (event: MessageEvent<SymbolsRequest>) => {
  const request = event.data;
  if (request.type === 'rank') {
    self.postMessage({ id: request.id, hits: table ? rankSymbols(table, request.query) : [] });
    return;
  }
  table = null;
  const load = (loads += 1);
  try {
    const text = await answerValueText(request.answer, 'get_workspace_symbols');
    // A later load has taken this one's place meanwhile.
    if (load !== loads) return void self.postMessage({ id: request.id, error: 'replaced by a later load' });
    table = symbolTableOfText(text, request.root);
    self.postMessage({ id: request.id, count: table.count });
  } catch (error) {
    self.postMessage({ id: request.id, error: String(error) });
  }
};
