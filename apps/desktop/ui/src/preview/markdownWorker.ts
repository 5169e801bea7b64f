// The html chunks of a note and their checked forms, made in a worker so a
// long note does not hold up the page; where no worker can run (or it fails),
// made here instead.

import { noteChunks, type NoteChunks } from './safeMarkup';

type Pending = Map<number, { content: string; resolve(chunks: NoteChunks): void }>;

let worker: Worker | null = null;
let broken = typeof Worker === 'undefined';
let nextId = 0;
const pending: Pending = new Map();

function giveUp(): void {
  broken = true;
  worker?.terminate();
  worker = null;
  for (const { content, resolve } of pending.values()) resolve(noteChunks(content));
  pending.clear();
}

function start(): Worker | null {
  if (worker || broken) return worker;
  try {
    worker = new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    giveUp();
    return null;
  }
  worker.onmessage = (event: MessageEvent<NoteChunks & { id: number }>) => {
    const { id, chunks, safe } = event.data;
    const request = pending.get(id);
    pending.delete(id);
    request?.resolve({ chunks, safe });
  };
  worker.onerror = (event) => {
    event.preventDefault();
    giveUp();
  };
  worker.onmessageerror = () => giveUp();
  return worker;
}

/** The note's html chunks (see `noteChunks`). */
export function markdownChunksOffThread(content: string): Promise<NoteChunks> {
  const target = start();
  if (!target) return Promise.resolve(noteChunks(content));
  return new Promise((resolve) => {
    const id = (nextId += 1);
    pending.set(id, { content, resolve });
    target.postMessage({ id, content });
  });
}
