// Holds the workspace's symbols off the page's thread and ranks them for the palette.
//   {type: 'piece', load, text}: the next piece of the answer's envelope text for load `load`,
//     when the shell kept the answer (no reply)
//   {type: 'load', id, load, text?, root}: reads the answer of get_workspace_symbols (its JSON text,
//     or else the pieces that came for load `load`), answers {id, count} or {id, error}
//   {type: 'rank', id, query}: answers {id, hits}, the best symbols for the query

import { valueTextOf } from '../answerText';
import { rankSymbols, symbolTableOfText, type SymbolTable } from './symbolTable';
import type { SymbolsRequest } from './workspaceSymbols';

let table: SymbolTable | null = null;
// The pieces of the newest load that sent any.
let pieces: { load: number; texts: string[] } = { load: 0, texts: [] };

self.onmessage = (event: MessageEvent<SymbolsRequest>) => {
  const request = event.data;
  if (request.type === 'piece') {
    if (pieces.load !== request.load) pieces = { load: request.load, texts: [] };
    pieces.texts.push(request.text);
    return;
  }
  if (request.type === 'rank') {
    self.postMessage({ id: request.id, hits: table ? rankSymbols(table, request.query) : [] });
    return;
  }
  table = null;
  try {
    let text = request.text;
    if (text === undefined) {
      const texts = pieces.load === request.load ? pieces.texts : [];
      pieces = { load: 0, texts: [] };
      text = valueTextOf(texts.join(''), 'get_workspace_symbols');
    }
    table = symbolTableOfText(text, request.root);
    self.postMessage({ id: request.id, count: table.count });
  } catch (error) {
    self.postMessage({ id: request.id, error: String(error) });
  }
};
