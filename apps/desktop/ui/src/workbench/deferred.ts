import { lazy, type ComponentType } from 'react';

// Views the welcome page does not show are chunks of their own: the page's first paint waits
// only for the welcome page. Each is fetched once the first paint is on screen, so that it is
// there by the time the user asks for it.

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

/** Fetches every deferred view once the page has painted; answers a cancel function. */
export function preloadDeferredViewsAfterPaint(): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  // A frame callback runs just before the next paint; what it schedules runs after it.
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      for (const load of loaders) load().catch(() => {});
    }, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== null) clearTimeout(timer);
  };
}
