// The workspace's symbols for the palette, held and ranked in a worker: the answer of
// get_workspace_symbols (a hundred megabytes on a large workspace) is handed to the worker as the
// text it came as, or, when the shell kept it, piece by piece as the pieces come; it is read and
// ranked there, and the page only ever holds the few symbols the palette shows. Where no worker
// can run (or it fails while reading), the same is done here instead.

import { valueTextOf, type AnswerText } from '../answerText';
import { readStoredAnswer } from '../bridge';
import { getWorkspaceSymbolsText } from '../commands';
import type { Ranked } from './ranking';
import { rankSymbols, symbolTableOfText, type SymbolHit, type SymbolTable } from './symbolTable';

type Request = { type: 'load'; load: number; text?: string; root: string | null } | { type: 'rank'; query: string };
type Piece = { type: 'piece'; load: number; root: string | null; text: string };
export type SymbolsRequest = (Request & { id: number }) | Piece;

type SymbolsReply = { id: number; count?: number; error?: string; hits?: Ranked<SymbolHit>[] };

/** The loaded symbols of one workspace. */
export interface WorkspaceSymbols {
  readonly count: number;
  /** The best symbols for the query, or null when a later call has taken its place. */
  rank(query: string): Promise<Ranked<SymbolHit>[] | null>;
}

export const NO_SYMBOLS: WorkspaceSymbols = { count: 0, rank: async () => [] };

let worker: Worker | null = null;
let broken = typeof Worker === 'undefined';
let nextId = 0;
let loads = 0;
const pending = new Map<number, { resolve(reply: SymbolsReply): void }>();

function giveUp(): void {
  broken = true;
  worker?.terminate();
  worker = null;
  for (const { resolve } of pending.values()) resolve({ id: 0, error: 'the symbols worker stopped' });
  pending.clear();
}

function start(): Worker | null {
  if (worker || broken) return worker;
  try {
    worker = new Worker(new URL('./symbols.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    giveUp();
    return null;
  }
  worker.onmessage = (event: MessageEvent<SymbolsReply>) => {
    const request = pending.get(event.data.id);
    pending.delete(event.data.id);
    request?.resolve(event.data);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    giveUp();
  };
  worker.onmessageerror = () => giveUp();
  return worker;
}

function ask(target: Worker, request: Request): Promise<SymbolsReply> {
  return new Promise((resolve) => {
    if (broken) return resolve({ id: 0, error: 'the symbols worker stopped' });
    const id = (nextId += 1);
    pending.set(id, { resolve });
    target.postMessage({ ...request, id });
  });
}

// One ranking at a time; a query asked for meanwhile waits, and only the newest one waiting runs.
function ranker(run: (query: string) => Promise<Ranked<SymbolHit>[]>): WorkspaceSymbols['rank'] {
  let running = false;
  let waiting: { query: string; resolve(hits: Ranked<SymbolHit>[] | null): void } | null = null;
  const next = async (query: string, resolve: (hits: Ranked<SymbolHit>[] | null) => void) => {
    running = true;
    try {
      resolve(await run(query));
    } catch {
      resolve([]);
    }
    running = false;
    const later = waiting;
    waiting = null;
    if (later) void next(later.query, later.resolve);
  };
  return (query) =>
    new Promise((resolve) => {
      if (!running) {
        void next(query, resolve);
        return;
      }
      waiting?.resolve(null);
      waiting = { query, resolve };
    });
}

function inPlace(table: SymbolTable): WorkspaceSymbols {
  return { count: table.count, rank: ranker(async (query) => rankSymbols(table, query)) };
}

const CMD = 'get_workspace_symbols';

async function wholeText(answer: AnswerText): Promise<string> {
  if ('text' in answer) return answer.text;
  const texts: string[] = [];
  await readStoredAnswer(answer.stored, (text) => texts.push(text));
  return valueTextOf(texts.join(''), CMD);
}

/** Asks for the workspace's symbols and loads them for ranking; fails as the command does. */
export async function loadWorkspaceSymbols(root: string | null): Promise<WorkspaceSymbols> {
  const answer = await getWorkspaceSymbolsText();
  const target = start();
  if (target) {
    const load = (loads += 1);
    if ('stored' in answer) {
      const piece = (text: string) => target.postMessage({ type: 'piece', load, root, text } satisfies Piece);
      await readStoredAnswer(answer.stored, piece);
    }
    const loaded = await ask(target, { type: 'load', load, text: 'text' in answer ? answer.text : undefined, root });
    if (loaded.error === undefined) {
      return {
        count: loaded.count ?? 0,
        rank: ranker(async (query) => (await ask(target, { type: 'rank', query })).hits ?? []),
      };
    }
    if (!broken) throw new Error(loaded.error);
  }
  // A kept answer is read once: the worker may have had it before it stopped.
  const again = 'stored' in answer && target ? await getWorkspaceSymbolsText() : answer;
  return inPlace(symbolTableOfText(await wholeText(again), root));
}
