import { afterEach, describe, expect, it, vi } from 'vitest';
import type { TaskItem, TaskLane, TaskUpdate } from '../types';
import {
  appendTaskLine,
  dropChange,
  filterCounts,
  groupTasks,
  inspectorTasks,
  laneCards,
  sameTask,
  TaskRewrites,
  tasksFilePath,
  toggleChange,
} from './logic';
import { addTask, updateTaskState, type TaskOperationsContext } from './operations';

const task = (path: string, line: number, lane: TaskLane = 'todo', text = `task ${line}`): TaskItem => ({
  text,
  checked: lane === 'done',
  path,
  line_number: line,
  lane,
});

describe('lane rules', () => {
  // What a tick or a drop sends for a task in each lane; null sends nothing.
  it.each([
    ['tick', 'todo', undefined, { checked: true, lane: 'done' }],
    ['tick', 'in-progress', undefined, { checked: true, lane: 'done' }],
    ['untick', 'done', undefined, { checked: false, lane: 'todo' }],
    ['drop', 'todo', 'in-progress', { checked: false, lane: 'in-progress' }],
    ['drop', 'done', 'in-progress', { checked: false, lane: 'in-progress' }],
    ['drop', 'todo', 'done', { checked: true, lane: 'done' }],
    ['drop', 'in-progress', 'done', { checked: true, lane: 'done' }],
    ['drop', 'done', 'todo', { checked: false, lane: 'todo' }],
    ['drop', 'in-progress', 'todo', { checked: false, lane: 'todo' }],
    ['drop', 'todo', 'todo', null],
    ['drop', 'in-progress', 'in-progress', null],
    ['drop', 'done', 'done', null],
  ] as const)('%s a %s task (onto %s): %o', (action, lane, target, expected) => {
    const item = task('/w/a.md', 1, lane);
    const change = action === 'drop' ? dropChange(item, target as TaskLane) : toggleChange(!item.checked);
    expect(change).toEqual(expected);
  });
});

describe('grouping and ordering', () => {
  const tasks = [
    task('/w/b.md', 9),
    task('/w/a.md', 7, 'done'),
    task('/w/b.md', 2, 'in-progress'),
    task('/w/a.md', 3),
    task('/w/A2.md', 1),
    { ...task('/w/c.md', 1), lane: 'someday' as TaskLane },
  ];

  it('groups by path in locale order, keeping the list order inside a group', () => {
    const groups = groupTasks(tasks, 'all');
    expect(groups.map((g) => g.path)).toEqual(['/w/a.md', '/w/A2.md', '/w/b.md', '/w/c.md']);
    expect(groups[0].tasks.map((t) => t.line_number)).toEqual([7, 3]);
    expect(groups[2].tasks.map((t) => t.line_number)).toEqual([9, 2]);
  });

  it('counts in-progress tasks as to do, and filters the groups alike', () => {
    expect(filterCounts(tasks)).toEqual({ all: 6, todo: 5, done: 1 });
    expect(groupTasks(tasks, 'done').map((g) => g.tasks.map((t) => t.line_number))).toEqual([[7]]);
    expect(groupTasks(tasks, 'todo').flatMap((g) => g.tasks).length).toBe(5);
    expect(groupTasks([], 'all')).toEqual([]);
  });

  it('orders the cards of a lane by path, then line, and shows unknown lanes nowhere', () => {
    const lanes = laneCards(tasks);
    expect(lanes.todo.map((t) => `${t.path}:${t.line_number}`)).toEqual(['/w/a.md:3', '/w/A2.md:1', '/w/b.md:9']);
    expect(lanes['in-progress'].map((t) => t.line_number)).toEqual([2]);
    expect(lanes.done.map((t) => t.line_number)).toEqual([7]);
  });

  it('shows the first four tasks of a lane in the inspector', () => {
    const many = Array.from({ length: 10 }, (_, i) => task(i % 2 ? '/w/b.md' : '/w/a.md', 10 - i));
    const shown = inspectorTasks([...many, task('/w/a.md', 50, 'done')], 'todo');
    expect(shown.map((t) => `${t.path}:${t.line_number}`)).toEqual(['/w/a.md:2', '/w/a.md:4', '/w/a.md:6', '/w/a.md:8']);
    expect(inspectorTasks(many, 'in-progress')).toEqual([]);
  });
});

describe('quick add and task changes', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['', '- [ ] Buy milk\n'],
    ['# Tasks\n', '# Tasks\n- [ ] Buy milk\n'],
    ['# Tasks\n- [ ] first', '# Tasks\n- [ ] first\n- [ ] Buy milk\n'],
    ['notes\r\n', 'notes\r\n- [ ] Buy milk\n'],
  ])('appends to %j', (existing, expected) => {
    expect(appendTaskLine(existing, '  Buy milk  ')).toBe(expected);
  });

  it('joins tasks.md with the separator the root uses', () => {
    expect(tasksFilePath('/home/me/notes')).toBe('/home/me/notes/tasks.md');
    expect(tasksFilePath('C:\\notes')).toBe('C:\\notes\\tasks.md');
  });

  function context(readFile: (path: string) => Promise<string>) {
    const writes: [string, string][] = [];
    const ctx: TaskOperationsContext = {
      updateTask: vi.fn(async (update: TaskUpdate) => ({ ...task(update.path, update.line_number, update.lane), file_version: 'after' })),
      rewrites: new TaskRewrites(),
      readFile: vi.fn(readFile),
      writeFile: vi.fn(async (path: string, content: string) => {
        writes.push([path, content]);
      }),
      workspacePath: () => '/w',
      activePath: () => null,
      isTabClean: () => false,
      tasks: () => [],
      tasksLoaded: () => true,
      workspaceSymbolsLoaded: () => false,
      applyFileUpdates: vi.fn(),
      takeTaskRewrite: vi.fn(async () => {}),
      reloadTasks: vi.fn(async () => {}),
      reloadWorkspaceSymbols: vi.fn(async () => {}),
      reloadActiveSymbols: vi.fn(async () => {}),
      refreshFileTree: vi.fn(async () => {}),
    };
    return { ctx, writes };
  }

  it('creates tasks.md when it is missing, then reloads the tasks and the tree', async () => {
    const { ctx, writes } = context(async () => {
      throw { kind: 'PathNotFound', message: '/w/tasks.md' };
    });
    expect(await addTask({ ...ctx, isTabClean: (p) => p === '/w/tasks.md' }, ' Write report ')).toBeNull();
    expect(writes).toEqual([['/w/tasks.md', '- [ ] Write report\n']]);
    expect(ctx.applyFileUpdates).toHaveBeenCalledWith([{ path: '/w/tasks.md', content: '- [ ] Write report\n' }]);
    expect(ctx.reloadTasks).toHaveBeenCalled();
    expect(ctx.refreshFileTree).toHaveBeenCalled();
  });

  it('never writes over a tasks.md it could not read', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failure = { kind: 'IoError', message: 'stream did not contain valid UTF-8' };
    const { ctx, writes } = context(async () => {
      throw failure;
    });
    expect(await addTask(ctx, 'Write report')).toBe(failure);
    expect(writes).toEqual([]);
    expect(log).toHaveBeenCalledWith('Failed to add task:', failure);
  });

  it('adds nothing for a blank text or without a workspace', async () => {
    const { ctx, writes } = context(async () => '');
    await addTask(ctx, '   ');
    await addTask({ ...ctx, workspacePath: () => null }, 'task');
    expect(writes).toEqual([]);
    expect(ctx.readFile).not.toHaveBeenCalled();
  });

  it('rewrites a task, then refreshes its open tab and the lists', async () => {
    const { ctx } = context(async () => '- [x] done\n');
    const item = { ...task('/w/a.md', 3, 'todo', 'Rotate the logs'), file_version: 'v1' };
    await updateTaskState({ ...ctx, activePath: () => '/w/a.md' }, item, true, 'done');
    // What the list showed goes along, so that a file changed since, or a line that holds
    // another task by now, is not rewritten.
    expect(ctx.updateTask).toHaveBeenCalledWith({
      path: '/w/a.md',
      line_number: 3,
      checked: true,
      lane: 'done',
      text: 'Rotate the logs',
      was_checked: false,
      occurrence: 1,
      file_version: 'v1',
    });
    expect(ctx.takeTaskRewrite).toHaveBeenCalledWith('/w/a.md', 3);
    expect(ctx.reloadTasks).toHaveBeenCalled();
    expect(ctx.reloadWorkspaceSymbols).not.toHaveBeenCalled();
    expect(ctx.reloadActiveSymbols).toHaveBeenCalledWith('/w/a.md');
  });

  // Twins: which task of the same text and checked state it is in its file, counted from the
  // top, goes along with the checked state shown, for a tick and a board move alike.
  const twins: TaskItem[] = [
    task('/w/other.md', 1, 'todo', 'water plants'),
    task('/w/week.md', 2, 'todo', 'water plants'),
    task('/w/week.md', 3, 'done', 'water plants'),
    task('/w/week.md', 5, 'in-progress', 'water plants'),
    task('/w/week.md', 6, 'todo', 'pay the rent'),
    task('/w/week.md', 7, 'done', 'water plants'),
  ];
  it.each([
    [2, false, 1],
    [3, true, 1],
    [5, false, 2],
    [6, false, 1],
    [7, true, 2],
  ])('a change of the task on line %i sends was_checked %s and occurrence %i', async (line, wasChecked, occurrence) => {
    const { ctx } = context(async () => '');
    const item = twins.find((t) => t.path === '/w/week.md' && t.line_number === line)!;
    for (const [checked, lane] of [
      [true, 'done'],
      [false, 'in-progress'],
    ] as const) {
      await updateTaskState({ ...ctx, tasks: () => twins }, item, checked, lane);
      expect(ctx.updateTask).toHaveBeenLastCalledWith({
        path: '/w/week.md',
        line_number: line,
        checked,
        lane,
        text: item.text,
        was_checked: wasChecked,
        occurrence,
      });
    }
  });

  // Ticks in a row from one list, the second asked for before the first is answered: each is
  // sent once the one before is answered, for the version of the file that one wrote. A refused
  // rewrite moves nothing on, and the next one is still sent.
  it('sends ticks of one file one at a time, each for the version the one before wrote', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { ctx } = context(async () => '');
    const answers: ((version: string | null) => void)[] = [];
    ctx.updateTask = vi.fn(
      (update: TaskUpdate) =>
        new Promise<TaskItem>((resolve, reject) =>
          answers.push((version) =>
            version === null
              ? reject({ kind: 'Unknown', message: 'changed on disk' })
              : resolve({ ...task(update.path, update.line_number, update.lane), file_version: version }),
          ),
        ),
    );
    const listed = [1, 2, 3, 4].map((line) => ({ ...task('/w/a.md', line), file_version: 'v1' }));
    const other = { ...task('/w/b.md', 1), file_version: 'b1' };
    const changes = [...listed, other].map((item) => updateTaskState(ctx, item, true, 'done'));
    const sent = () => vi.mocked(ctx.updateTask).mock.calls.map(([u]) => `${u.path}:${u.line_number}@${u.file_version}`);
    const answer = async (version: string | null) => {
      answers.shift()!(version);
      await vi.waitFor(() => expect(answers).toHaveLength(1));
    };

    await vi.waitFor(() => expect(sent()).toEqual(['/w/a.md:1@v1']));
    await answer('v2');
    expect(sent().at(-1)).toBe('/w/a.md:2@v2');
    await answer(null);
    expect(sent().at(-1)).toBe('/w/a.md:3@v2');
    await answer('v3');
    expect(sent().at(-1)).toBe('/w/a.md:4@v3');
    await answer('v4');
    expect(sent().at(-1)).toBe('/w/b.md:1@b1');
    answers.shift()!('b2');
    expect(await Promise.all(changes)).toEqual([null, { kind: 'Unknown', message: 'changed on disk' }, null, null, null]);
    expect(log).toHaveBeenCalledTimes(1);
  });

  it('carries a version only over the rewrites the page made from it', () => {
    const rewrites = new TaskRewrites();
    rewrites.record('/w/a.md', 'v1', 'v2');
    rewrites.record('/w/a.md', 'v2', 'v3');
    expect(['v1', 'v2', 'v3', 'x', undefined].map((v) => rewrites.current('/w/a.md', v))).toEqual(['v3', 'v3', 'v3', 'x', undefined]);
    expect(rewrites.current('/w/b.md', 'v1')).toBe('v1');
    // Changed elsewhere since v3: a rewrite of the list read after that change starts afresh,
    // and a task read before it is sent as read (and refused).
    rewrites.record('/w/a.md', 'x', 'y');
    expect(['v1', 'v3', 'x', 'y'].map((v) => rewrites.current('/w/a.md', v))).toEqual(['v1', 'v3', 'y', 'y']);
    // A tick and its untick give the first bytes back.
    rewrites.record('/w/a.md', 'y', 'x');
    expect(['x', 'y'].map((v) => rewrites.current('/w/a.md', v))).toEqual(['x', 'x']);
  });

  // A row kept across a reload acts with the task it was given: one read from another version
  // of its file is another task.
  it('tells apart reads of a task from two versions of its file', () => {
    const read = { ...task('/w/a.md', 4), file_version: 'v1' };
    expect(sameTask(read, { ...read })).toBe(true);
    expect(sameTask(read, { ...read, file_version: 'v2' })).toBe(false);
  });

  it('reloads the task list and answers the failure when the rewrite is refused', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failure = { kind: 'IoError', message: 'a.md changed on disk' };
    const { ctx } = context(async () => '');
    ctx.updateTask = vi.fn(async () => {
      throw failure;
    });
    expect(await updateTaskState({ ...ctx, isTabClean: () => true }, task('/w/a.md', 1), true, 'done')).toBe(failure);
    expect(ctx.takeTaskRewrite).not.toHaveBeenCalled();
    expect(ctx.reloadTasks).toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith('Failed to update task:', failure);
  });
});
