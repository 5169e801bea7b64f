// Turns notes into html off the page's thread: { id, content } in, { id, chunks } out.

import { markdownChunks } from './markdownChunks';

self.onmessage = (event: MessageEvent<{ id: number; content: string }>) => {
  const { id, content } = event.data;
  self.postMessage({ id, chunks: markdownChunks(content) });
};
