// Turns notes into html off the page's thread: { id, content } in; { id,
// chunks, safe, done } out, the chunks in batches as they are made, so the page
// can show the start of a long note while the rest is made. { cancel: id }
// stops the work on a note no longer wanted.

import { markdownChunkSequence } from './markdownChunks';
import { safeSection, type SafeSection } from './safeMarkup';

/** How long the worker makes chunks before it sends them. */
const BATCH_MS = 50;

const cancelled = new Set<number>();

/** The checked chunks of the last note: an edit changes few of them. */
let checked = new Map<string, SafeSection | null>();

async function answer(id: number, content: string): Promise<void> {
  let chunks: string[] = [];
  let safe: Array<SafeSection | null> = [];
  let started = performance.now();
  let first = true;
  const previous = checked;
  checked = new Map();
  try {
    for (const chunk of markdownChunkSequence(content)) {
      const section = previous.has(chunk) ? previous.get(chunk)! : safeSection(chunk);
      checked.set(chunk, section);
      chunks.push(chunk);
      safe.push(section);
      // The first chunk goes at once: it is the first screen of the note.
      if (!first && performance.now() - started < BATCH_MS) continue;
      first = false;
      self.postMessage({ id, chunks, safe, done: false });
      chunks = [];
      safe = [];
      // Let a cancel (or another note) in.
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (cancelled.delete(id)) return;
      started = performance.now();
    }
  } catch {
    // what was made stands; the page shows it
  }
  cancelled.delete(id);
  self.postMessage({ id, chunks, safe, done: true });
}

self.onmessage = (event: MessageEvent<{ id: number; content: string } | { cancel: number }>) => {
  if ('cancel' in event.data) cancelled.add(event.data.cancel);
  else void answer(event.data.id, event.data.content);
};
