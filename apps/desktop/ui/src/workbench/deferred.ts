import { lazy, type ComponentType } from 'react';
import { whenIdleAfterPaint } from '../editor/LazyCodeEditor';

// Views the welcome page does not show are chunks of their own: the page's first paint waits
// only for the welcome page. Each is fetched once the first paint is on screen and the page is
// idle, so that it is there by the time the user asks for it.

const loaders: Array<() => Promise<unknown>> = [];

/** A component fetched as a chunk of its own, on first use or after the first paint. */
export function deferredView<C extends ComponentType<any>>(load: () => Promise<C>) {
  let loaded: C | null = null;
  let chunk: Promise<C> | null = null;
  const fetch = () =>
    (chunk ??= load().then(
      (component) => (loaded = component),
      (failure) => {
        chunk = null; // a later use tries again
        throw failure;
      },
    ));
  loaders.push(fetch);
  const view = lazy(() => {
    // Fetched already: answered at once (React reads a result handed over synchronously), so
    // that the view's first showing does not pass through its fallback.
    const ready = loaded;
    if (ready !== null) {
      const now = { then: (resolve: (module: { default: C }) => void) => resolve({ default: ready }) };
      return now as Promise<{ default: C }>;
    }
    return fetch().then((component) => ({ default: component }));
  });
  return Object.assign(view, { preload: fetch });
}

/** Fetches every deferred view once the page has painted and gone idle (fetched at once, the
 * chunks' parsing can hold up the first paint's frame); answers a cancel function. */
export function preloadDeferredViewsAfterPaint(): () => void {
  return whenIdleAfterPaint(() => {
    for (const fetch of loaders) fetch().catch(() => {});
  }, 1000);
}
