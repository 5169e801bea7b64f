import { describe, expect, it, vi } from 'vitest';
import { SaveConflict } from '../store/diskText';
import type { Tab } from '../shared/types';
import { UnsavedPrompts, type UnsavedPrompt } from './unsaved';

/** `changedOnDisk`: paths whose file changed since the tab read it. */
function setup(tabs: Tab[], failing: Record<string, unknown> = {}, changedOnDisk: string[] = []) {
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
      saveText: vi.fn(async (path: string, content: string, overwrite: boolean) => {
        if (!overwrite && changedOnDisk.includes(path)) throw new SaveConflict(path);
        if (path in failing) throw failing[path];
        log.push(`${overwrite ? 'overwrite' : 'save'} ${path} ${content}`);
      }),
      overwrite: vi.fn(async (path: string) => {
        if (path in failing) throw failing[path];
        log.push(`overwrite ${path}`);
      }),
      reload: vi.fn(async (path: string) => {
        log.push(`reload ${path}`);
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

describe('saving over a file that changed on disk', () => {
  it('writes at once when the file is as the tab read it', async () => {
    const { prompts, log } = setup([dirty('/w/a.md')]);
    await prompts.saveChecked('/w/a.md', 'mine');
    expect(log).toEqual(['save /w/a.md mine']);
    expect(prompts.prompt).toBeNull();
  });

  it.each([
    ['overwrite', ['overwrite /w/a.md']],
    ['reload', ['reload /w/a.md']],
    ['cancel', []],
  ] as const)('asks first, and %s does what it says', async (choice, expected) => {
    const { prompts, log } = setup([dirty('/w/a.md')], {}, ['/w/a.md']);
    await prompts.saveChecked('/w/a.md', 'mine');
    expect(log).toEqual([]);
    expect(prompts.prompt).toMatchObject({ kind: 'conflict', path: '/w/a.md' });
    if (choice === 'cancel') prompts.cancel();
    else await prompts.resolveConflict(choice);
    expect(log).toEqual(expected);
    expect(prompts.prompt).toBeNull();
  });

  it('a failed overwrite keeps the question open and says why; other failures are passed on', async () => {
    const { prompts } = setup([dirty('/w/a.md')], { '/w/a.md': 'read-only file system' }, ['/w/a.md']);
    await prompts.saveChecked('/w/a.md', 'mine');
    await prompts.resolveConflict('overwrite');
    expect(prompts.prompt).toMatchObject({ kind: 'conflict', busy: false, error: 'Could not overwrite a.md: read-only file system' });

    const plain = setup([dirty('/w/a.md')], { '/w/a.md': 'read-only file system' });
    await expect(plain.prompts.saveChecked('/w/a.md', 'mine')).rejects.toBe('read-only file system');
    expect(plain.prompts.prompt).toBeNull();
  });

  it('closing the window saves around a changed file and says so', async () => {
    const { prompts, log } = setup([dirty('/w/a.md')], { '/w/a.md': new SaveConflict('/w/a.md') });
    prompts.windowCloseRequested();
    await prompts.save();
    expect(log).toEqual([]);
    expect(prompts.prompt?.error).toBe('Could not save a.md: The file changed on disk since it was opened');
  });
});
