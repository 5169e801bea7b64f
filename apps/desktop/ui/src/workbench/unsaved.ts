// Asking before unsaved edits are dropped: closing a dirty tab, or closing the
// window while tabs are dirty. Kept apart from React so its rules can be
// exercised directly; useUnsavedPrompts.ts binds it to the page.

import { errorMessage } from '../bridge';
import { baseName } from '../paths';
import type { Tab } from './types';

export type UnsavedPrompt =
  | { kind: 'tab'; path: string; busy: boolean; error: string | null }
  | { kind: 'window'; paths: string[]; busy: boolean; error: string | null };

export interface UnsavedDeps {
  tabs(): readonly Tab[];
  /** Writes the tab's text; fails with the backend's failure. `windowClosing`:
   * only the write matters, nothing needs reloading afterwards. */
  save(path: string, windowClosing: boolean): Promise<void>;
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

  /** Save (one tab) or Save All (the window). A failure keeps everything open
   * and shows what went wrong. */
  save = async (): Promise<void> => {
    const prompt = this.current;
    if (!prompt || prompt.busy) return;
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
    if (!prompt || prompt.busy) return;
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
