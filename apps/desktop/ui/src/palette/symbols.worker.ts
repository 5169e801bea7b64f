// Holds the workspace's symbols off the page's thread and ranks them for the palette.
//   {type: 'piece', load, root, text}: the next piece of the answer's envelope text for load
//     `load`, when the shell kept the answer; read as it comes (no reply)
//   {type: 'load', id, load, text?, root}: the table of get_workspace_symbols' answer: its JSON
//     text, or else the pieces that came for load `load`; answers {id, count} or {id, error}
//   {type: 'rank', id, query}: answers {id, hits}, the best symbols for the query

import { OK_PREFIX, valueTextOf } from '../answerText';
import { rankSymbols, SymbolTextReader, symbolTableOfText, type SymbolTable } from './symbolTable';
import type { SymbolsRequest } from './workspaceSymbols';

const CMD = 'get_workspace_symbols';

let table: SymbolTable | null = null;

// The loads whose pieces are coming, the newest two at most. A success's value is read as its
// pieces come, the envelope's last character held back (its closing brace); any other envelope
// is kept whole to be parsed.
interface Loading {
  head: string; // the envelope's first characters, until they tell what it is
  reader: SymbolTextReader | null; // a success's value, read as it comes
  held: string;
  texts: string[] | null; // anything else, whole
  failure?: unknown;
}
const loading = new Map<number, Loading>();
const LOADS_KEPT = 2;

function takePiece(load: number, root: string | null, text: string): void {
  let l = loading.get(load);
  if (!l) {
    l = { head: '', reader: null, held: '', texts: null };
    loading.set(load, l);
    for (const older of loading.keys()) if (loading.size > LOADS_KEPT) loading.delete(older);
  }
  if (l.failure !== undefined) return;
  if (!l.reader && !l.texts) {
    const head = l.head + text;
    if (head.length < OK_PREFIX.length && OK_PREFIX.startsWith(head)) {
      l.head = head;
      return;
    }
    l.head = '';
    if (!head.startsWith(OK_PREFIX)) {
      l.texts = [head];
      return;
    }
    l.reader = new SymbolTextReader(root);
    text = head.slice(OK_PREFIX.length);
  }
  if (l.texts) {
    l.texts.push(text);
    return;
  }
  const ahead = l.held + text;
  l.held = ahead.slice(-1);
  try {
    l.reader?.push(ahead.slice(0, -1));
  } catch (error) {
    l.failure = error;
  }
}

function tableOfPieces(load: number, root: string | null): SymbolTable {
  const l = loading.get(load);
  loading.delete(load);
  if (!l) throw new Error('no answer came');
  if (l.failure !== undefined) throw l.failure;
  if (!l.reader) return symbolTableOfText(valueTextOf(l.texts ? l.texts.join('') : l.head, CMD), root);
  if (l.held !== '}') throw new SyntaxError('the symbols answer is cut short');
  return l.reader.finish();
}

self.onmessage = (event: MessageEvent<SymbolsRequest>) => {
  const request = event.data;
  if (request.type === 'piece') {
    takePiece(request.load, request.root, request.text);
    return;
  }
  if (request.type === 'rank') {
    self.postMessage({ id: request.id, hits: table ? rankSymbols(table, request.query) : [] });
    return;
  }
  table = null;
  try {
    table = request.text === undefined ? tableOfPieces(request.load, request.root) : symbolTableOfText(request.text, request.root);
    self.postMessage({ id: request.id, count: table.count });
  } catch (error) {
    self.postMessage({ id: request.id, error: String(error) });
  }
};
