// Asking before unsaved edits are dropped: closing a dirty tab, or closing the
// window while tabs are dirty; and before a save would write over a file that
// changed on disk since its tab read it. Kept apart from React so its rules can
// be exercised directly; useUnsavedPrompts.ts binds it to the page.

import { errorMessage } from '../bridge';
import { baseName } from '../paths';
import { SaveConflict } from '../store/diskText';
import type { Tab } from '../shared/types';

export type UnsavedPrompt =
  | { kind: 'tab'; path: string; busy: boolean; error: string | null }
  | { kind: 'window'; paths: string[]; busy: boolean; error: string | null }
  | { kind: 'conflict'; path: string; busy: boolean; error: string | null };

export interface UnsavedDeps {
  tabs(): readonly Tab[];
  /** Writes the tab's text; fails with the backend's failure. `windowClosing`:
   * only the write matters, nothing needs reloading afterwards. */
  save(path: string, windowClosing: boolean): Promise<void>;
  /** Writes the text the way the editor's save does; fails with a
   * `SaveConflict` when the file changed on disk, unless `overwrite`. */
  saveText(path: string, content: string, overwrite: boolean): Promise<void>;
  /** Writes the tab's current text over the file on disk. */
  overwrite(path: string): Promise<void>;
  /** Replaces the tab's text by the file on disk. */
  reload(path: string): Promise<void>;
  closeTab(path: string): void;
  /** Tells the shell whether the window closes now or stays. */
  answerClose(close: boolean): Promise<void>;
}

const ignore = () => {};

export class UnsavedPrompts {
  private current: UnsavedPrompt | null = null;

  constructor(
    private readonly deps: UnsavedDeps,
    private readonly onChange: (prompt: UnsavedPrompt | null) => void,
  ) {}

  get prompt(): UnsavedPrompt | null {
    return this.current;
  }

  private show(prompt: UnsavedPrompt | null): void {
    this.current = prompt;
    this.onChange(prompt);
  }

  private dirtyPaths(): string[] {
    return this.deps
      .tabs()
      .filter((tab) => tab.isDirty)
      .map((tab) => tab.path);
  }

  /** Closes a clean tab at once; a dirty one asks first. */
  requestCloseTab = (path: string): void => {
    const tab = this.deps.tabs().find((t) => t.path === path);
    if (!tab) return;
    if (!tab.isDirty) {
      this.deps.closeTab(path);
      return;
    }
    if (this.current?.kind === 'window') return; // the bigger question is already open
    this.show({ kind: 'tab', path, busy: false, error: null });
  };

  /** The shell asks whether the window may close. Answers true when the user
   * is being asked (the decision follows through `answerClose`), false when
   * nothing would be lost. */
  windowCloseRequested = (): boolean => {
    if (this.current?.kind === 'window') return true;
    const paths = this.dirtyPaths();
    if (paths.length === 0) return false;
    this.show({ kind: 'window', paths, busy: false, error: null });
    return true;
  };

  /** The editor's save. When the file changed on disk since the tab read it,
   * nothing is written and the user is asked: Overwrite, Reload or Cancel. */
  saveChecked = async (path: string, content: string): Promise<void> => {
    try {
      await this.deps.saveText(path, content, false);
    } catch (error) {
      if (!(error instanceof SaveConflict)) throw error;
      if (this.current === null) this.show({ kind: 'conflict', path, busy: false, error: null });
    }
  };

  /** Overwrite (the file takes the tab's text) or Reload (the tab takes the
   * file's text), for the changed-on-disk question. */
  resolveConflict = async (choice: 'overwrite' | 'reload'): Promise<void> => {
    const prompt = this.current;
    if (!prompt || prompt.kind !== 'conflict' || prompt.busy) return;
    const busy = { ...prompt, busy: true, error: null };
    this.show(busy);
    let error: string | null = null;
    try {
      if (choice === 'overwrite') await this.deps.overwrite(prompt.path);
      else await this.deps.reload(prompt.path);
    } catch (failure) {
      error = `Could not ${choice} ${baseName(prompt.path)}: ${errorMessage(failure, String(failure))}`;
    }
    if (this.current !== busy) return;
    this.show(error === null ? null : { ...prompt, busy: false, error });
  };

  /** Save (one tab) or Save All (the window). A failure keeps everything open
   * and shows what went wrong. */
  save = async (): Promise<void> => {
    const prompt = this.current;
    if (!prompt || prompt.busy || prompt.kind === 'conflict') return;
    const busy = { ...prompt, busy: true, error: null };
    this.show(busy);
    // For the window, whatever is dirty now: edits made since the question count too.
    const paths = prompt.kind === 'tab' ? [prompt.path] : this.dirtyPaths();
    const failures: string[] = [];
    for (const path of paths) {
      try {
        await this.deps.save(path, prompt.kind === 'window');
      } catch (error) {
        failures.push(`${baseName(path)}: ${errorMessage(error, String(error))}`);
      }
    }
    if (this.current !== busy) return; // answered some other way meanwhile
    if (failures.length > 0) {
      this.show({ ...prompt, busy: false, error: `Could not save ${failures.join('; ')}` });
      return;
    }
    this.show(null);
    if (prompt.kind === 'tab') this.deps.closeTab(prompt.path);
    else await this.deps.answerClose(true).catch(ignore);
  };

  /** Don't Save: the edits go. */
  discard = (): void => {
    const prompt = this.current;
    if (!prompt || prompt.busy || prompt.kind === 'conflict') return;
    this.show(null);
    if (prompt.kind === 'tab') this.deps.closeTab(prompt.path);
    else this.deps.answerClose(true).catch(ignore);
  };

  cancel = (): void => {
    const prompt = this.current;
    if (!prompt || prompt.busy) return;
    this.show(null);
    if (prompt.kind === 'window') this.deps.answerClose(false).catch(ignore);
  };
}
