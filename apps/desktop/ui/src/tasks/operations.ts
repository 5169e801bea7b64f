// The workbench's task operations: rewriting a task line through the backend
// and adding a task to the workspace's tasks.md. The markdown files stay the
// source of truth; the page reads the tasks again after each change.

import type { TaskItem, TaskLane, TaskUpdate } from '../types';
import { appendTaskLine, isMissingFile, taskOccurrence, tasksFilePath, type TaskRewrites } from './logic';

export interface TaskOperationsContext {
  updateTask(update: TaskUpdate): Promise<TaskItem>;
  /** The page's own rewrites: one at a time, each sent for its file's version as rewritten. */
  rewrites: TaskRewrites;
  readFile(path: string): Promise<string>;
  writeFile(path: string, content: string): Promise<unknown>;
  /** Read at the moment of use: the state may move on while a step awaits. */
  workspacePath(): string | null;
  activePath(): string | null;
  /** Whether a tab of the path is open without unsaved edits. */
  isTabClean(path: string): boolean;
  /** The task list as shown. */
  tasks(): readonly TaskItem[];
  tasksLoaded(): boolean;
  workspaceSymbolsLoaded(): boolean;
  applyFileUpdates(updates: { path: string; content: string }[]): void;
  /** Brings an open tab of the path up to date with a task line rewritten on
   * disk, unsaved edits included. */
  takeTaskRewrite(path: string, lineNumber: number): Promise<void>;
  reloadTasks(): Promise<void>;
  reloadWorkspaceSymbols(): Promise<void>;
  reloadActiveSymbols(path: string): Promise<void>;
  refreshFileTree(): Promise<void>;
}

/** Rewrites the task's line with the new state, then brings an open tab of its
 * file, the task list and the outlines up to date. A tab with unsaved edits
 * keeps them and takes the rewritten line, so that saving it does not write
 * the old line back. A refused rewrite (the line changed on disk, say) writes
 * nothing; the task list is read again, so that it shows the file as it is,
 * and the failure is answered, after logging it. */
export async function updateTaskState(
  ctx: TaskOperationsContext,
  task: TaskItem,
  checked: boolean,
  lane: TaskLane,
): Promise<unknown> {
  try {
    await ctx.rewrites.oneAtATime(async () => {
      // What the list showed goes along: the text, the checked state, which of the tasks of
      // that text and state in the file it is, and the version of the file it was read from
      // (carried over the page's own rewrites since). A file changed elsewhere since, or a line
      // that holds another task by now, is refused, not rewritten.
      const fileVersion = ctx.rewrites.current(task.path, task.file_version);
      const written = await ctx.updateTask({
        path: task.path,
        line_number: task.line_number,
        checked,
        lane,
        text: task.text,
        was_checked: task.checked,
        occurrence: taskOccurrence(ctx.tasks(), task),
        ...(fileVersion === undefined ? {} : { file_version: fileVersion }),
      });
      ctx.rewrites.record(task.path, fileVersion, written?.file_version);
    });
  } catch (failure) {
    console.error('Failed to update task:', failure);
    if (ctx.tasksLoaded()) await ctx.reloadTasks().catch(() => {});
    return failure ?? 'failed';
  }
  await ctx.takeTaskRewrite(task.path, task.line_number);
  if (ctx.tasksLoaded()) await ctx.reloadTasks();
  if (ctx.workspaceSymbolsLoaded()) await ctx.reloadWorkspaceSymbols();
  if (ctx.activePath() === task.path) await ctx.reloadActiveSymbols(task.path);
  return null;
}

/** Appends "- [ ] text" to tasks.md in the workspace root, creating the file
 * when it is missing. Any read failure other than a missing file adds nothing,
 * so an unreadable file is never written over. Answers the failure, if any,
 * after logging it. */
export async function addTask(ctx: TaskOperationsContext, text: string): Promise<unknown> {
  const root = ctx.workspacePath();
  if (root === null || text.trim() === '') return null;
  const path = tasksFilePath(root);
  try {
    let existing = '';
    try {
      existing = await ctx.readFile(path);
    } catch (failure) {
      if (!isMissingFile(failure)) throw failure;
    }
    const next = appendTaskLine(existing, text);
    await ctx.writeFile(path, next);
    // An open, unedited tasks.md shows the new line too, so a later save from
    // it does not drop the task again.
    if (ctx.isTabClean(path)) ctx.applyFileUpdates([{ path, content: next }]);
    await ctx.reloadTasks();
    await ctx.refreshFileTree();
    return null;
  } catch (failure) {
    console.error('Failed to add task:', failure);
    return failure ?? 'failed';
  }
}
