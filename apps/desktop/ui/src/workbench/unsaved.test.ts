import { describe, expect, it, vi } from 'vitest';
import type { Tab } from './types';
import { UnsavedPrompts, type UnsavedPrompt } from './unsaved';

function setup(tabs: Tab[], failing: Record<string, unknown> = {}) {
  const log: string[] = [];
  let open = tabs.slice();
  const shown: (UnsavedPrompt | null)[] = [];
  const prompts = new UnsavedPrompts(
    {
      tabs: () => open,
      save: vi.fn(async (path: string) => {
        if (path in failing) throw failing[path];
        log.push(`save ${path}`);
        open = open.map((t) => (t.path === path ? { ...t, isDirty: false } : t));
      }),
      closeTab: (path) => {
        log.push(`close ${path}`);
        open = open.filter((t) => t.path !== path);
      },
      answerClose: vi.fn(async (close: boolean) => {
        log.push(close ? 'window closes' : 'window stays');
      }),
    },
    (p) => shown.push(p),
  );
  return { prompts, log, shown };
}

const clean = (path: string): Tab => ({ path, isDirty: false, content: 'x' });
const dirty = (path: string): Tab => ({ path, isDirty: true, content: 'edited' });

describe('closing a tab', () => {
  it('closes a clean tab at once and asks for a dirty one', () => {
    const { prompts, log } = setup([clean('/w/a.md'), dirty('/w/b.md')]);
    prompts.requestCloseTab('/w/a.md');
    expect(log).toEqual(['close /w/a.md']);
    prompts.requestCloseTab('/w/b.md');
    expect(log).toEqual(['close /w/a.md']);
    expect(prompts.prompt).toMatchObject({ kind: 'tab', path: '/w/b.md' });
  });

  it.each([
    ['cancel', [] as string[]],
    ['discard', ['close /w/b.md']],
    ['save', ['save /w/b.md', 'close /w/b.md']],
  ] as const)('%s answers the question', async (choice, expected) => {
    const { prompts, log } = setup([dirty('/w/b.md')]);
    prompts.requestCloseTab('/w/b.md');
    await prompts[choice]();
    expect(log).toEqual(expected);
    expect(prompts.prompt).toBeNull();
  });

  it('a failed save keeps the tab open and shows why', async () => {
    const { prompts, log } = setup([dirty('/w/b.md')], { '/w/b.md': { kind: 'Io', message: 'disk full' } });
    prompts.requestCloseTab('/w/b.md');
    await prompts.save();
    expect(log).toEqual([]);
    expect(prompts.prompt).toMatchObject({ kind: 'tab', busy: false, error: 'Could not save b.md: disk full' });
  });
});

describe('closing the window', () => {
  it('lets the window go at once when nothing is dirty', () => {
    const { prompts, shown } = setup([clean('/w/a.md')]);
    expect(prompts.windowCloseRequested()).toBe(false);
    expect(shown).toEqual([]);
  });

  it('Save All writes every dirty tab before the window closes', async () => {
    const { prompts, log } = setup([dirty('/w/a.md'), clean('/w/b.md'), dirty('/w/c.md')]);
    expect(prompts.windowCloseRequested()).toBe(true);
    expect(prompts.prompt).toMatchObject({ kind: 'window', paths: ['/w/a.md', '/w/c.md'] });
    // a second close request while asking keeps the same question
    expect(prompts.windowCloseRequested()).toBe(true);
    await prompts.save();
    expect(log).toEqual(['save /w/a.md', 'save /w/c.md', 'window closes']);
  });

  it('a failed save keeps the window open; Cancel then tells the shell to stay', async () => {
    const { prompts, log } = setup([dirty('/w/a.md'), dirty('/w/c.md')], { '/w/a.md': 'read-only file system' });
    prompts.windowCloseRequested();
    await prompts.save();
    expect(log).toEqual(['save /w/c.md']);
    expect(prompts.prompt?.error).toBe('Could not save a.md: read-only file system');
    prompts.cancel();
    expect(log).toEqual(['save /w/c.md', 'window stays']);
  });

  it("Don't Save closes the window without writing", () => {
    const { prompts, log } = setup([dirty('/w/a.md')]);
    prompts.windowCloseRequested();
    prompts.discard();
    expect(log).toEqual(['window closes']);
  });
});
