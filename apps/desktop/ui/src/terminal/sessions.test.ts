import { describe, expect, it, vi } from 'vitest';
import type { TerminalExit } from '../types';
import { appendToRing, statusSummary, TerminalSessions, terminalTitle, type Ring } from './sessions';

/** A backend whose answers the test hands out by hand. */
function fakeBackend() {
  const creations: Array<{ cwd: string; resolve: (id: number) => void; reject: (e: unknown) => void }> = [];
  const closeTerminal = vi.fn<(id: number) => Promise<unknown>>(() => Promise.resolve(null));
  const backend = {
    createTerminal: (cwd: string) =>
      new Promise<number>((resolve, reject) => creations.push({ cwd, resolve, reject })),
    closeTerminal,
  };
  return { backend, creations, closeTerminal };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
const exit = (id: number, code = 0, signal: string | null = null): TerminalExit => ({
  terminal_id: id,
  exit_code: code,
  signal,
  success: code === 0 && signal === null,
});

function setup() {
  const fake = fakeBackend();
  const sessions = new TerminalSessions(fake.backend);
  sessions.setRoot('/w');
  const tabs = () => sessions.snapshot().tabs;
  const text = (id: number) =>
    tabs()
      .find((t) => t.id === id)
      ?.outputChunks.map((c) => c.data)
      .join('');
  return { ...fake, sessions, tabs, text };
}

describe('TerminalSessions', () => {
  it('gives provisional ids that count down, then the backend id, and keeps output that came first', async () => {
    const { sessions, creations, tabs, text } = setup();
    expect(sessions.create('/w')).toBe(-1);
    expect(sessions.create('/w/src')).toBe(-2);
    expect(tabs().map((t) => [t.id, t.title, t.status])).toEqual([
      [-1, 'w', 'starting'],
      [-2, 'src', 'starting'],
    ]);
    expect(sessions.snapshot().activeId).toBe(-2);

    // Events for both ids arrive before either creation has answered.
    sessions.handleOutput(2, 'second ');
    sessions.handleOutput(1, 'first');
    sessions.handleOutput(2, 'shell');
    sessions.handleExit(exit(2, 0));
    creations[0].resolve(1);
    creations[1].resolve(2);
    await flush();
    expect(tabs().map((t) => [t.id, t.status])).toEqual([
      [1, 'running'],
      [2, 'exited'],
    ]);
    expect(text(1)).toBe('first');
    expect(text(2)).toBe('second shell');
    expect(sessions.snapshot().activeId).toBe(2);

    // Below the id floor, with no creation pending, or for nobody: dropped.
    sessions.create('/w');
    sessions.handleOutput(1, '!');
    sessions.handleOutput(2, 'late');
    sessions.handleOutput(7, 'x');
    creations[2].resolve(3);
    await flush();
    expect(text(1)).toBe('first!');
    expect(text(3)).toBe('');
    sessions.handleOutput(9, 'nobody');
    sessions.create('/w');
    creations[3].resolve(9);
    await flush();
    expect(text(9)).toBe('');
  });

  it('cancels a creation closed while starting and closes the late id', async () => {
    const { sessions, creations, closeTerminal, tabs } = setup();
    const first = sessions.create('/w');
    sessions.create('/w');
    sessions.close(first);
    expect(tabs().map((t) => t.id)).toEqual([-2]);
    creations[0].resolve(5);
    creations[1].reject({ kind: 'IoError', message: 'no pty' });
    await flush();
    expect(closeTerminal).toHaveBeenCalledWith(5);
    expect(tabs().map((t) => [t.status, t.errorMessage])).toEqual([['failed', 'no pty']]);
  });

  it('walks a running tab through closing to removal and picks the next active tab', async () => {
    const { sessions, creations, closeTerminal, tabs } = setup();
    for (let i = 0; i < 3; i += 1) sessions.create('/w');
    creations.forEach((c, i) => c.resolve(i + 1));
    await flush();
    sessions.setActive(2);
    sessions.close(2);
    expect(tabs()[1]).toMatchObject({ status: 'closing', closeRequested: true });
    expect(closeTerminal).toHaveBeenCalledWith(2);
    sessions.handleExit(exit(2, 1, 'Hangup'));
    expect(tabs().map((t) => t.id)).toEqual([1, 3]);
    expect(sessions.snapshot().activeId).toBe(3);

    // The backend no longer has it: removed. Any other failure: failed, removable.
    closeTerminal.mockRejectedValueOnce({ kind: 'Unknown', message: 'Terminal session 3 is not available' });
    sessions.close(3);
    await flush();
    expect(tabs().map((t) => t.id)).toEqual([1]);
    expect(sessions.snapshot().activeId).toBe(1);
    closeTerminal.mockRejectedValueOnce({ kind: 'IoError', message: 'boom' });
    sessions.close(1);
    await flush();
    expect(tabs()[0]).toMatchObject({ status: 'failed', closeRequested: false, errorMessage: 'boom' });
    sessions.handleExit(exit(1, 3));
    expect(tabs()[0]).toMatchObject({ status: 'exited', exitCode: 3, success: false });
    sessions.close(1);
    expect(tabs()).toEqual([]);
    expect(sessions.snapshot().activeId).toBeNull();
  });

  it('restarts an exited tab in its place and resets everything on a workspace change', async () => {
    const { sessions, creations, tabs, closeTerminal } = setup();
    sessions.create('/w/a');
    sessions.create('/w/b');
    creations[0].resolve(1);
    creations[1].resolve(2);
    await flush();
    sessions.handleExit(exit(1, 3));
    sessions.restart(1);
    expect(tabs().map((t) => [t.id, t.cwd, t.status])).toEqual([
      [-3, '/w/a', 'starting'],
      [2, '/w/b', 'running'],
    ]);
    sessions.reset();
    expect(sessions.snapshot()).toEqual({ tabs: [], activeId: null });
    creations[2].resolve(3);
    await flush();
    expect(tabs()).toEqual([]);
    expect(closeTerminal).toHaveBeenCalledWith(3);
    sessions.handleOutput(3, 'x');
    sessions.create('/w');
    expect(sessions.snapshot().tabs[0].id).toBe(-4);
  });
});

describe('appendToRing', () => {
  it('keeps the last 2000 chunks and at most 1,500,000 characters, a huge chunk alone', () => {
    const ring: Ring = { chunks: [], chars: 0 };
    for (let seq = 1; seq <= 2500; seq += 1) appendToRing(ring, { seq, data: 'ab' });
    expect(ring.chunks.length).toBe(2000);
    expect(ring.chunks[0].seq).toBe(501);
    expect(ring.chars).toBe(4000);

    appendToRing(ring, { seq: 2501, data: 'x'.repeat(1_000_000) });
    appendToRing(ring, { seq: 2502, data: 'y'.repeat(600_000) });
    expect(ring.chunks.map((c) => c.seq)).toEqual([2502]);
    appendToRing(ring, { seq: 2503, data: 'z'.repeat(2_000_000) });
    expect(ring.chunks.map((c) => c.seq)).toEqual([2503]);
    expect(ring.chars).toBe(2_000_000);
  });
});

describe('titles and summary', () => {
  it.each([
    ['/w', '/w', 'w'],
    ['/w/src/lib', '/w', 'src/lib'],
    ['/w2', '/w', 'w2'],
    ['/elsewhere/x', '/w', 'x'],
  ])('titles %s under %s as %s', (cwd, root, title) => {
    expect(terminalTitle(cwd, root)).toBe(title);
  });

  it('counts statuses in a fixed order', () => {
    const tab = (status: 'running' | 'exited' | 'starting') => ({ status }) as never;
    expect(statusSummary([])).toBeNull();
    expect(statusSummary([tab('exited'), tab('running'), tab('starting'), tab('running')])).toBe(
      '2 running · 1 starting · 1 exited',
    );
  });
});
