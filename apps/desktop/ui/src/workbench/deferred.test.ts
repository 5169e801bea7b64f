import { createElement, Suspense } from 'react';
import { renderToString } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import { deferredView } from './deferred';

const Text = ({ text }: { text: string }) => createElement('p', null, text);

describe('deferredView', () => {
  it('shows a fetched view at once, not its fallback, and fetches again after a failure', async () => {
    let attempts = 0;
    const View = deferredView(async () => {
      attempts += 1;
      if (attempts === 1) throw new Error('chunk missing');
      return Text;
    });
    await expect(View.preload()).rejects.toThrow('chunk missing');
    await View.preload();
    await View.preload();
    expect(attempts).toBe(2);

    const html = renderToString(
      createElement(Suspense, { fallback: createElement('i', null, 'fallback') }, createElement(View, { text: 'ready' })),
    );
    expect(html).toContain('ready');
    expect(html).not.toContain('fallback');
  });
});
