// Holds the workspace's symbols off the page's thread and ranks them for the palette.
//   {type: 'load', id, url | text, root}: reads the answer of get_workspace_symbols (fetched
//     from the url the shell kept it at, or given as text), answers {id, count} or {id, error}
//   {type: 'rank', id, query}: answers {id, hits}, the best symbols for the query

import { rankSymbols, symbolTableOfText, type SymbolTable } from './symbolTable';
import type { SymbolsRequest } from './workspaceSymbols';

let table: SymbolTable | null = null;
let loads = 0;

async function answerText(request: Extract<SymbolsRequest, { type: 'load' }>): Promise<string> {
  if (request.text !== undefined) return request.text;
  const response = await fetch(request.url ?? '');
  if (!response.ok) throw new Error(`the symbols could not be read (${response.status})`);
  return response.text();
}

self.onmessage = async (event: MessageEvent<SymbolsRequest>) => {
  const request = event.data;
  if (request.type === 'rank') {
    self.postMessage({ id: request.id, hits: table ? rankSymbols(table, request.query) : [] });
    return;
  }
  table = null;
  const load = (loads += 1);
  try {
    const text = await answerText(request);
    // A newer load came in meanwhile: this answer is no longer wanted.
    if (load !== loads) throw new Error('replaced by a newer load');
    table = symbolTableOfText(text, request.root);
    self.postMessage({ id: request.id, count: table.count });
  } catch (error) {
    self.postMessage({ id: request.id, error: String(error) });
  }
};
