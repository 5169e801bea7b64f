// Turns notes into html off the page's thread: { id, content } in, { id, chunks, safe } out.

import { noteChunks } from './safeMarkup';

self.onmessage = (event: MessageEvent<{ id: number; content: string }>) => {
  const { id, content } = event.data;
  self.postMessage({ id, ...noteChunks(content) });
};
