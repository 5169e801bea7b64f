import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EditorCoupling, type CoupledEditor, type CouplingCallbacks } from './coupling';

function fakeEditor(top = 0) {
  const editor = {
    top,
    openSearch: vi.fn(),
    openReplace: vi.fn(),
    getScrollTop: vi.fn(() => editor.top),
    setScrollTop: vi.fn((value: number) => {
      editor.top = value;
    }),
    goToLocation: vi.fn(),
  };
  return editor satisfies CoupledEditor;
}

function setup(stored: Record<string, number> = {}) {
  const calls = {
    getScrollTop: vi.fn((path: string) => stored[path] ?? 0),
    onScrollChange: vi.fn(),
    onCursorChange: vi.fn(),
    onNavigationHandled: vi.fn(),
    onSearchHandled: vi.fn(),
    onReplaceHandled: vi.fn(),
  } satisfies CouplingCallbacks;
  return { calls, coupling: new EditorCoupling(() => calls) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('scroll offsets', () => {
  it('restores the stored offset 50 ms after an editor is shown', () => {
    const { coupling } = setup({ '/w/a.ts': 420 });
    const editor = fakeEditor();
    coupling.attach(editor, '/w/a.ts');
    vi.advanceTimersByTime(49);
    expect(editor.setScrollTop).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(editor.setScrollTop).toHaveBeenCalledWith(420);
  });

  it('cancels the restore when the editor goes before 50 ms', () => {
    const { coupling } = setup({ '/w/a.ts': 420 });
    const first = fakeEditor(10);
    coupling.attach(first, '/w/a.ts');
    vi.advanceTimersByTime(20);
    coupling.detach();
    vi.advanceTimersByTime(100);
    expect(first.setScrollTop).not.toHaveBeenCalled();
  });

  it('samples every 500 ms and reports once more, with the cursor cleared, when the editor goes', () => {
    const { coupling, calls } = setup();
    const editor = fakeEditor(0);
    coupling.attach(editor, '/w/a.ts');
    vi.advanceTimersByTime(50); // restored to 0
    editor.top = 100;
    vi.advanceTimersByTime(450);
    expect(calls.onScrollChange).toHaveBeenLastCalledWith('/w/a.ts', 100);
    editor.top = 250;
    vi.advanceTimersByTime(200);
    coupling.detach();
    expect(calls.onScrollChange).toHaveBeenLastCalledWith('/w/a.ts', 250);
    expect(calls.onCursorChange).toHaveBeenLastCalledWith(null);
    const reports = calls.onScrollChange.mock.calls.length;
    vi.advanceTimersByTime(2000);
    expect(calls.onScrollChange.mock.calls.length).toBe(reports);
  });

  it('a tab left and shown again returns to the offset it had when left', () => {
    const stored: Record<string, number> = {};
    const { coupling, calls } = setup(stored);
    calls.onScrollChange.mockImplementation((path: string, top: number) => {
      stored[path] = top;
    });
    const a = fakeEditor();
    coupling.attach(a, '/w/a.ts');
    a.top = 640;
    coupling.attach(fakeEditor(), '/w/b.ts'); // another tab replaces it
    const again = fakeEditor();
    coupling.attach(again, '/w/a.ts');
    vi.advanceTimersByTime(50);
    expect(again.setScrollTop).toHaveBeenCalledWith(640);
  });
});

describe('navigation targets', () => {
  it('moves the editor of the target’s path once, 50 ms after it is shown', () => {
    const { coupling, calls } = setup();
    const target = { path: '/w/b.ts', line: 12, column: 4, nonce: 1 };
    const a = fakeEditor();
    coupling.attach(a, '/w/a.ts');
    coupling.setNavigationTarget(target);
    vi.advanceTimersByTime(100);
    expect(a.goToLocation).not.toHaveBeenCalled(); // waits for its own file

    const b = fakeEditor();
    coupling.attach(b, '/w/b.ts');
    vi.advanceTimersByTime(49);
    expect(b.goToLocation).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(b.goToLocation).toHaveBeenCalledWith(12, 4);
    expect(calls.onNavigationHandled).toHaveBeenCalledTimes(1);

    // The workbench clears the target a moment later; the same target seen
    // again before that does not move the cursor twice.
    coupling.setNavigationTarget({ ...target });
    vi.advanceTimersByTime(100);
    expect(b.goToLocation).toHaveBeenCalledTimes(1);

    // A new nonce for the same place moves it again.
    coupling.setNavigationTarget({ ...target, nonce: 2 });
    vi.advanceTimersByTime(50);
    expect(b.goToLocation).toHaveBeenCalledTimes(2);
  });

  it('a target that arrives while only a preview is shown waits for the editor', () => {
    const { coupling } = setup();
    coupling.setNavigationTarget({ path: '/w/a.md', line: 3, column: 0, nonce: 7 });
    vi.advanceTimersByTime(500);
    const editor = fakeEditor();
    coupling.attach(editor, '/w/a.md');
    vi.advanceTimersByTime(50);
    expect(editor.goToLocation).toHaveBeenCalledWith(3, 0);
  });

  it('the restore runs before the navigation, so the target wins', () => {
    const { coupling } = setup({ '/w/a.ts': 900 });
    const order: string[] = [];
    const editor = fakeEditor();
    editor.setScrollTop.mockImplementation(() => order.push('restore'));
    editor.goToLocation.mockImplementation(() => order.push('navigate'));
    coupling.setNavigationTarget({ path: '/w/a.ts', line: 1, column: 0, nonce: 1 });
    coupling.attach(editor, '/w/a.ts');
    vi.advanceTimersByTime(50);
    expect(order).toEqual(['restore', 'navigate']);
  });
});

describe('find and replace requests', () => {
  it('open the panel of the shown editor, or wait for one', () => {
    const { coupling, calls } = setup();
    coupling.setTriggers(true, false);
    expect(calls.onSearchHandled).not.toHaveBeenCalled();
    const editor = fakeEditor();
    coupling.attach(editor, '/w/a.ts');
    expect(editor.openSearch).toHaveBeenCalledTimes(1);
    expect(calls.onSearchHandled).toHaveBeenCalledTimes(1);
    coupling.setTriggers(true, false); // still raised until the workbench clears it
    expect(editor.openSearch).toHaveBeenCalledTimes(1);
    coupling.setTriggers(false, true);
    expect(editor.openReplace).toHaveBeenCalledTimes(1);
    expect(calls.onReplaceHandled).toHaveBeenCalledTimes(1);
  });
});
