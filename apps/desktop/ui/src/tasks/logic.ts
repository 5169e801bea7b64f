// Task rules shared by the list, the board and the inspector: lanes, the
// change a toggle or a drop asks for, grouping, ordering and quick add.

import { joinPath } from '../paths';
import type { TaskItem, TaskLane } from '../types';

export const LANES: readonly { lane: TaskLane; title: string; subtitle: string }[] = [
  { lane: 'todo', title: 'To Do', subtitle: 'Unchecked tasks without active metadata' },
  { lane: 'in-progress', title: 'In Progress', subtitle: 'Unchecked tasks marked as active' },
  { lane: 'done', title: 'Done', subtitle: 'Completed checkboxes' },
];

export type TaskFilter = 'all' | 'todo' | 'done';

/** A task's identity in the page: its path and line joined by ":". */
export function taskKey(task: Pick<TaskItem, 'path' | 'line_number'>): string {
  return `${task.path}:${task.line_number}`;
}

/** Which task of the same text and checked state the task is in its file, counting from the
 * top from 1, by the list (which holds every task of the file). */
export function taskOccurrence(tasks: readonly TaskItem[], task: TaskItem): number {
  let occurrence = 1;
  for (const other of tasks) {
    if (
      other.path === task.path &&
      other.text === task.text &&
      other.checked === task.checked &&
      other.line_number < task.line_number
    )
      occurrence += 1;
  }
  return occurrence;
}

export interface TaskChange {
  checked: boolean;
  lane: TaskLane;
}

/** What ticking or unticking a checkbox sends: a checked task is always done,
 * and an unchecked one goes back to the plain to-do lane. */
export function toggleChange(checked: boolean): TaskChange {
  return checked ? { checked: true, lane: 'done' } : { checked: false, lane: 'todo' };
}

/** What dropping a card on a lane sends, or null when the card is already
 * there. */
export function dropChange(task: TaskItem, lane: TaskLane): TaskChange | null {
  if (task.lane === lane) return null;
  return { checked: lane === 'done', lane };
}

const collator = new Intl.Collator();

/** Path in the page's locale order, then line number. */
export function compareTasks(a: TaskItem, b: TaskItem): number {
  return collator.compare(a.path, b.path) || a.line_number - b.line_number;
}

export function passesFilter(task: TaskItem, filter: TaskFilter): boolean {
  if (filter === 'todo') return !task.checked;
  if (filter === 'done') return task.checked;
  return true;
}

export function filterCounts(tasks: readonly TaskItem[]): Record<TaskFilter, number> {
  let done = 0;
  for (const task of tasks) if (task.checked) done += 1;
  return { all: tasks.length, todo: tasks.length - done, done };
}

export interface TaskGroup {
  path: string;
  tasks: TaskItem[];
}

/** The tasks passing the filter, grouped by path; groups in locale order of
 * their path, tasks of a group in the order of the list. */
export function groupTasks(tasks: readonly TaskItem[], filter: TaskFilter): TaskGroup[] {
  const groups = new Map<string, TaskItem[]>();
  for (const task of tasks) {
    if (!passesFilter(task, filter)) continue;
    const group = groups.get(task.path);
    if (group) group.push(task);
    else groups.set(task.path, [task]);
  }
  return [...groups.entries()]
    .sort(([a], [b]) => collator.compare(a, b))
    .map(([path, items]) => ({ path, tasks: items }));
}

/** The cards of each lane, ordered by path and line. A task whose lane is
 * none of the three shows nowhere. */
export function laneCards(tasks: readonly TaskItem[]): Record<TaskLane, TaskItem[]> {
  const lanes: Record<TaskLane, TaskItem[]> = { todo: [], 'in-progress': [], done: [] };
  for (const task of tasks) lanes[task.lane]?.push(task);
  for (const cards of Object.values(lanes)) cards.sort(compareTasks);
  return lanes;
}

/** The inspector shows the first few tasks of a lane. */
export const INSPECTOR_LANE_LIMIT = 4;

export function inspectorTasks(tasks: readonly TaskItem[], lane: TaskLane): TaskItem[] {
  return tasks
    .filter((task) => task.lane === lane)
    .sort(compareTasks)
    .slice(0, INSPECTOR_LANE_LIMIT);
}

/** Two reads of the same task that would render and act alike: a row kept for a task read
 * again must not change it with what it knew of an older version of its file. */
export function sameTask(a: TaskItem, b: TaskItem): boolean {
  return (
    a === b ||
    (a.path === b.path &&
      a.line_number === b.line_number &&
      a.text === b.text &&
      a.checked === b.checked &&
      a.lane === b.lane &&
      a.file_version === b.file_version)
  );
}

/** The page's own task rewrites, one at a time, and the versions of each file that they moved
 * on from. A rewrite changes one line of its file and moves no other, so a task read from a
 * version before it still names its line, and its change is sent for the file's version after
 * it: ticking several tasks of one file in a row needs no list read in between. A rewrite from
 * a version that is not the last one the page wrote (the file changed elsewhere meanwhile)
 * starts the file's record afresh, so a task read before that change is still refused. */
export class TaskRewrites {
  private static readonly KEPT = 100;
  private readonly files = new Map<string, { latest: string; earlier: Set<string> }>();
  private queue: Promise<unknown> = Promise.resolve();

  /** The version to send for a task read from `version` of the file at `path`. */
  current(path: string, version: string | undefined): string | undefined {
    const file = this.files.get(path);
    return version !== undefined && file?.earlier.has(version) ? file.latest : version;
  }

  /** Notes a rewrite of `path` from one version to another. */
  record(path: string, from: string | undefined, to: string | undefined): void {
    if (from === undefined || to === undefined) return;
    const file = this.files.get(path);
    if (file === undefined || file.latest !== from) {
      this.files.set(path, { latest: to, earlier: new Set([from]) });
      return;
    }
    file.earlier.delete(to);
    file.earlier.add(from);
    file.latest = to;
    if (file.earlier.size > TaskRewrites.KEPT) file.earlier.delete(file.earlier.values().next().value as string);
  }

  /** Runs `rewrite` once the rewrites asked for before it are done. */
  oneAtATime<T>(rewrite: () => Promise<T>): Promise<T> {
    const run = this.queue.then(rewrite, rewrite);
    this.queue = run.catch(() => {});
    return run;
  }
}

export function findTask(tasks: readonly TaskItem[], key: string): TaskItem | undefined {
  return tasks.find((task) => taskKey(task) === key);
}

// --- quick add ---------------------------------------------------------------

export const TASKS_FILE = 'tasks.md';

/** The task list's field where a new task is typed. */
export const QUICK_ADD_ATTRIBUTE = 'data-task-quick-add';
export const NEW_TASK_FIELD = `input[${QUICK_ADD_ATTRIBUTE}]`;

export function tasksFilePath(root: string): string {
  return joinPath(root, TASKS_FILE);
}

/** The file's text with the new task line at its end. A last line without a
 * line break gets one first, so the task does not run on from it. */
export function appendTaskLine(existing: string, text: string): string {
  const line = `- [ ] ${text.trim()}\n`;
  if (existing === '' || existing.endsWith('\n')) return existing + line;
  return `${existing}\n${line}`;
}

/** Only a missing file reads as the empty text; any other failed read must
 * not lead to the file being written over. */
export function isMissingFile(failure: unknown): boolean {
  return typeof failure === 'object' && failure !== null && (failure as { kind?: unknown }).kind === 'PathNotFound';
}
