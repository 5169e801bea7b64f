import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EditorPlace } from '../shared/types';
import { EditorCoupling, type CoupledEditor, type CouplingCallbacks } from './coupling';

function fakeEditor(top = 0) {
  const editor = {
    top,
    selection: { ranges: [{ anchor: 0, head: 0 }], main: 0 } as EditorPlace,
    openSearch: vi.fn(),
    openReplace: vi.fn(),
    getScrollTop: vi.fn(() => editor.top),
    setScrollTop: vi.fn((value: number, _caretInView?: boolean) => {
      editor.top = value;
    }),
    getPlace: vi.fn(() => editor.selection),
    restoreCarets: vi.fn((value: EditorPlace) => {
      editor.selection = value;
    }),
    restoreView: vi.fn((place: EditorPlace) => place.view !== undefined),
    goToLocation: vi.fn(),
  };
  return editor satisfies CoupledEditor;
}

function setup(stored: Record<string, number> = {}, selections: Record<string, EditorPlace> = {}) {
  const calls = {
    getScrollTop: vi.fn((path: string) => stored[path] ?? 0),
    onScrollChange: vi.fn(),
    getPlace: vi.fn((path: string) => selections[path] ?? null),
    onPlaceChange: vi.fn((path: string, selection: EditorPlace) => {
      selections[path] = selection;
    }),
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
    expect(editor.setScrollTop).toHaveBeenCalledWith(420, true);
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

  it('an editor left before its offset was restored hands on that offset, not its top', () => {
    const { coupling, calls } = setup({ '/w/a.ts': 420 });
    coupling.attach(fakeEditor(), '/w/a.ts');
    vi.advanceTimersByTime(20);
    coupling.detach();
    expect(calls.onScrollChange).toHaveBeenLastCalledWith('/w/a.ts', 420);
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
    expect(again.setScrollTop).toHaveBeenCalledWith(640, false);
  });
});

describe('a tab shown again', () => {
  const atEnd: EditorPlace = { ranges: [{ anchor: 5000, head: 4980 }], main: 0, view: 'line 240' };

  it('gets its carets back at once and its view 50 ms later', () => {
    const { coupling, calls } = setup({ '/w/a.md': 900 });
    const a = fakeEditor();
    coupling.attach(a, '/w/a.md');
    vi.advanceTimersByTime(50);
    a.selection = atEnd;
    coupling.attach(fakeEditor(), '/w/b.md'); // another tab replaces it
    expect(calls.onPlaceChange).toHaveBeenCalledWith('/w/a.md', atEnd);

    const again = fakeEditor();
    coupling.attach(again, '/w/a.md');
    // Before the view: a key pressed at once types where the caret was.
    expect(again.restoreCarets).toHaveBeenCalledWith(atEnd);
    expect(again.restoreView).not.toHaveBeenCalled();
    vi.advanceTimersByTime(50);
    expect(again.restoreView).toHaveBeenCalledWith(atEnd);
    expect(again.setScrollTop).not.toHaveBeenCalled();
  });

  it('without a view of its place gets its offset, the carets staying where they were', () => {
    const { coupling } = setup({ '/w/a.md': 900 }, { '/w/a.md': { ...atEnd, view: undefined } });
    const editor = fakeEditor();
    coupling.attach(editor, '/w/a.md');
    vi.advanceTimersByTime(50);
    expect(editor.setScrollTop).toHaveBeenCalledWith(900, false);
  });

  it('without a place (restored from the session) gets its offset with the caret put in that view', () => {
    const { coupling } = setup({ '/w/a.md': 900 });
    const editor = fakeEditor();
    coupling.attach(editor, '/w/a.md');
    expect(editor.restoreCarets).not.toHaveBeenCalled();
    vi.advanceTimersByTime(50);
    expect(editor.setScrollTop).toHaveBeenCalledWith(900, true);
  });

  it('left again before its view came back keeps the view it had', () => {
    const { coupling, calls } = setup({}, { '/w/a.md': atEnd });
    const editor = fakeEditor();
    coupling.attach(editor, '/w/a.md');
    editor.selection = { ...atEnd, view: 'the top' };
    vi.advanceTimersByTime(20);
    coupling.detach();
    expect(calls.onPlaceChange).toHaveBeenLastCalledWith('/w/a.md', atEnd);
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
