// The html chunks of a note, made in a worker so a long note does not hold up
// the page; where no worker can run (or it fails), made here instead.

import { markdownChunks } from './markdownChunks';

type Pending = Map<number, { content: string; resolve(chunks: string[]): void }>;

let worker: Worker | null = null;
let broken = typeof Worker === 'undefined';
let nextId = 0;
const pending: Pending = new Map();

function giveUp(): void {
  broken = true;
  worker?.terminate();
  worker = null;
  for (const { content, resolve } of pending.values()) resolve(markdownChunks(content));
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
  worker.onmessage = (event: MessageEvent<{ id: number; chunks: string[] }>) => {
    const request = pending.get(event.data.id);
    pending.delete(event.data.id);
    request?.resolve(event.data.chunks);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    giveUp();
  };
  worker.onmessageerror = () => giveUp();
  return worker;
}

/** The note's html chunks (see `markdownChunks`). */
export function markdownChunksOffThread(content: string): Promise<string[]> {
  const target = start();
  if (!target) return Promise.resolve(markdownChunks(content));
  return new Promise((resolve) => {
    const id = (nextId += 1);
    pending.set(id, { content, resolve });
    target.postMessage({ id, content });
  });
}
