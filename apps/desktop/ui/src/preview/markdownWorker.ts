// The html chunks of a note and their checked forms, made in a worker so a
// long note does not hold up the page, and handed over in batches as they are
// made; where no worker can run (or it fails), made here instead.

import { noteChunks, type NoteChunks } from './safeMarkup';

/** A note's chunks as they arrive: the lists grow until `done`. */
export interface ChunkStream extends NoteChunks {
  done: boolean;
  /** Resolves once more chunks have come or the stream has ended. */
  more(): Promise<void>;
}

interface Pending {
  content: string;
  stream: ChunkStream;
  wake(): void;
}

let worker: Worker | null = null;
let broken = typeof Worker === 'undefined';
let nextId = 0;
const pending = new Map<number, Pending>();

function newStream(): { stream: ChunkStream; wake(): void } {
  let waiting: Array<() => void> = [];
  const stream: ChunkStream = {
    chunks: [],
    safe: [],
    done: false,
    more: () => (stream.done ? Promise.resolve() : new Promise((resolve) => waiting.push(resolve))),
  };
  const wake = () => {
    const woken = waiting;
    waiting = [];
    for (const resolve of woken) resolve();
  };
  return { stream, wake };
}

/** Ends a stream with the note's chunks made here (those it has are the same). */
function finishHere({ content, stream, wake }: Pending): void {
  const all = noteChunks(content);
  stream.chunks.push(...all.chunks.slice(stream.chunks.length));
  stream.safe.push(...all.safe.slice(stream.safe.length));
  stream.done = true;
  wake();
}

function giveUp(): void {
  broken = true;
  worker?.terminate();
  worker = null;
  for (const request of pending.values()) finishHere(request);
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
  worker.onmessage = (event: MessageEvent<NoteChunks & { id: number; done: boolean }>) => {
    const { id, chunks, safe, done } = event.data;
    const request = pending.get(id);
    if (!request) return;
    request.stream.chunks.push(...chunks);
    request.stream.safe.push(...safe);
    if (done) {
      pending.delete(id);
      request.stream.done = true;
    }
    request.wake();
  };
  worker.onerror = (event) => {
    event.preventDefault();
    giveUp();
  };
  worker.onmessageerror = () => giveUp();
  return worker;
}

/** Starts the worker before the first note is asked for. */
export function prepareMarkdownWorker(): void {
  start();
}

/** Stops making a note's chunks: the stream ends with what it has. */
export function stopChunks(stream: ChunkStream): void {
  for (const [id, request] of pending) {
    if (request.stream !== stream) continue;
    pending.delete(id);
    worker?.postMessage({ cancel: id });
    stream.done = true;
    request.wake();
  }
}

/** The note's html chunks (see `noteChunks`), as they are made. */
export function markdownChunksOffThread(content: string): ChunkStream {
  const { stream, wake } = newStream();
  const request = { content, stream, wake };
  const target = start();
  if (!target) {
    finishHere(request);
    return stream;
  }
  const id = (nextId += 1);
  pending.set(id, request);
  target.postMessage({ id, content });
  return stream;
}
