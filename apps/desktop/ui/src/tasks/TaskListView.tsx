import { memo, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type KeyboardEvent } from 'react';
import { errorMessage } from '../bridge';
import { relativeToWorkspace } from '../paths';
import type { TaskItem } from '../types';
import { filterCounts, groupTasks, QUICK_ADD_ATTRIBUTE, sameTask, taskKey, type TaskFilter } from './logic';
import { columnStep, rovingKey } from './roving';
import { TaskCheckbox } from './TaskCheckbox';
import { HOME_ATTRIBUTE } from '../shared/focusReturn';
import styles from './TaskViews.module.css';

interface Props {
  tasks: TaskItem[];
  workspacePath: string | null;
  onNavigate: (path: string, line: number, column: number) => void;
  /** Answers the failure when the task could not be changed, else null. */
  onToggleTask: (task: TaskItem, checked: boolean) => Promise<unknown> | void;
  onOpenBoard: () => void;
  /** Answers the failure when the task could not be added, else null. */
  onAddTask: (text: string) => Promise<unknown> | void;
}

/** On each row's main button: the list walks them with the arrows. */
const ROW_ATTRIBUTE = 'data-task-row';
const HINT_ID = 'task-list-keys';

const FILTERS: { value: TaskFilter; label: string }[] = [
  { value: 'all', label: 'All' },
  { value: 'todo', label: 'To Do' },
  { value: 'done', label: 'Done' },
];

/** Every markdown checkbox of the workspace, grouped by file, with a filter and
 * a quick-add input that appends to tasks.md. */
export function TaskListView({ tasks, workspacePath, onNavigate, onToggleTask, onOpenBoard, onAddTask }: Props) {
  const [filter, setFilter] = useState<TaskFilter>('all');
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const counts = useMemo(() => filterCounts(tasks), [tasks]);
  const groups = useMemo(() => groupTasks(tasks, filter), [tasks, filter]);
  const keys = useMemo(() => groups.flatMap((group) => group.tasks.map(taskKey)), [groups]);

  // One Tab stop for the rows: the current row (the last one focused).
  const [current, setCurrent] = useState<string | null>(null);
  const currentIndex = useRef(0);
  const stop = rovingKey(keys, current, currentIndex.current);
  const body = useRef<HTMLDivElement>(null);
  // Whether the focus was on a row when it last moved: a row that goes away with it
  // (ticked out of a filter) hands it to the row now in its place.
  const rowHadFocus = useRef(false);
  useLayoutEffect(() => {
    const list = body.current;
    const active = document.activeElement;
    if (!list || !rowHadFocus.current || (active !== null && active !== document.body)) return;
    const row = stop === null ? null : rowButton(list, stop);
    if (row) row.focus();
  }, [keys, stop]);

  // Rows get stable handlers, so a reload re-renders only the rows that changed.
  const handlers = useRef({ onNavigate, onToggleTask });
  handlers.current = { onNavigate, onToggleTask };
  const stable = useMemo(
    () => ({
      navigate: (path: string, line: number) => handlers.current.onNavigate(path, line, 0),
      toggle: (task: TaskItem, checked: boolean) => {
        setError(null);
        void Promise.resolve(handlers.current.onToggleTask(task, checked)).then((failure) => {
          if (failure) setError(`Failed to update task: ${errorMessage(failure, String(failure))}`);
        });
      },
    }),
    [],
  );

  const rowKeyOf = (target: EventTarget | null) =>
    target instanceof HTMLElement ? (target.closest<HTMLElement>('[data-task-key]')?.dataset.taskKey ?? null) : null;

  const onRowFocus = (event: FocusEvent<HTMLDivElement>) => {
    const key = rowKeyOf(event.target);
    rowHadFocus.current = key !== null;
    if (key === null) return;
    setCurrent(key);
    currentIndex.current = keys.indexOf(key);
  };
  const onRowBlur = (event: FocusEvent<HTMLDivElement>) => {
    // Left for somewhere else on the page (a removed row blurs with nowhere to go).
    if (event.relatedTarget !== null && !event.currentTarget.contains(event.relatedTarget as Node)) {
      rowHadFocus.current = false;
    }
  };

  // Up, Down, Home and End move between the rows; Space ticks the row's task; Enter opens it
  // (the row's button).
  const onRowKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (!target.hasAttribute(ROW_ATTRIBUTE) || event.altKey || event.ctrlKey || event.metaKey) return;
    const key = rowKeyOf(target);
    if (key === null) return;
    if (event.key === ' ') {
      event.preventDefault();
      const task = tasks.find((t) => taskKey(t) === key);
      if (task) stable.toggle(task, !task.checked);
      return;
    }
    const next = columnStep(keys.length, keys.indexOf(key), event.key);
    if (event.key.startsWith('Arrow') || event.key === 'Home' || event.key === 'End') event.preventDefault();
    if (next === null) return;
    const row = rowButton(event.currentTarget, keys[next]);
    row?.focus();
    row?.scrollIntoView({ block: 'nearest' });
  };
  // A button acts on Space when the key goes up: the row's Space is the tick alone.
  const onRowKeyUp = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === ' ' && (event.target as HTMLElement).hasAttribute(ROW_ATTRIBUTE)) event.preventDefault();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    // Enter that ends an input method's composition is not a submit.
    if (event.key !== 'Enter' || event.nativeEvent.isComposing) return;
    event.preventDefault();
    const text = draft.trim();
    if (text === '') return;
    setDraft('');
    setError(null);
    void Promise.resolve(onAddTask(text)).then((failure) => {
      if (failure) setError(`Failed to add task: ${errorMessage(failure, String(failure))}`);
    });
  };

  return (
    <section className={styles.view} aria-label="Task list" tabIndex={-1} {...{ [HOME_ATTRIBUTE]: '' }}>
      <header className={styles.header}>
        <div className={styles.headerText}>
          <div className={styles.kicker}>Tasks</div>
          <h1 className={styles.title}>Workspace Task List</h1>
          <p className={styles.subtitle}>Markdown checkboxes remain the source of truth.</p>
        </div>
        <div className={styles.headerActions}>
          <div className={styles.filters} role="group" aria-label="Task filter">
            {FILTERS.map(({ value, label }) => (
              <button
                key={value}
                type="button"
                className={`${styles.filter} ${filter === value ? styles.filterActive : ''}`}
                aria-pressed={filter === value}
                onClick={() => setFilter(value)}
              >
                {label} <span className={styles.filterCount}>{counts[value]}</span>
              </button>
            ))}
          </div>
          <button type="button" className={styles.primaryButton} onClick={onOpenBoard}>
            Open Board
          </button>
        </div>
      </header>

      <div
        className={styles.listBody}
        ref={body}
        onFocus={onRowFocus}
        onBlur={onRowBlur}
        onKeyDown={onRowKeyDown}
        onKeyUp={onRowKeyUp}
        onPointerDown={() => {
          // A click elsewhere in the list is the person's choice; a row's focus notes itself.
          rowHadFocus.current = false;
        }}
      >
        <span id={HINT_ID} hidden>
          Up and Down move between tasks, Space ticks the task, Enter opens it.
        </span>
        {groups.length === 0 ? (
          <p className={styles.empty}>No tasks match this filter.</p>
        ) : (
          groups.map((group) => (
            <section key={group.path} className={styles.group} data-task-group={group.path}>
              <header className={styles.groupHeader}>
                <span className={styles.groupPath}>{relativeToWorkspace(group.path, workspacePath)}</span>
                <span className={styles.count}>{group.tasks.length}</span>
              </header>
              <ul className={styles.rows}>
                {group.tasks.map((task) => (
                  <TaskRow
                    key={taskKey(task)}
                    task={task}
                    tabStop={taskKey(task) === stop}
                    relativePath={relativeToWorkspace(task.path, workspacePath)}
                    onNavigate={stable.navigate}
                    onToggle={stable.toggle}
                  />
                ))}
              </ul>
            </section>
          ))
        )}
      </div>

      <div className={styles.quickAdd}>
        <input
          className={styles.quickAddInput}
          type="text"
          value={draft}
          placeholder="+ Add a task… (Enter to save, appends to tasks.md)"
          spellCheck={false}
          {...{ [QUICK_ADD_ATTRIBUTE]: '' }}
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={onKeyDown}
        />
        {error !== null && (
          <p className={styles.addError} role="alert">
            {error}
          </p>
        )}
      </div>
    </section>
  );
}

function rowButton(list: HTMLElement, key: string): HTMLElement | null {
  return list.querySelector<HTMLElement>(`[data-task-key="${CSS.escape(key)}"] [${ROW_ATTRIBUTE}]`);
}

interface RowProps {
  task: TaskItem;
  /** This row holds the list's Tab stop. */
  tabStop: boolean;
  relativePath: string;
  onNavigate: (path: string, line: number) => void;
  onToggle: (task: TaskItem, checked: boolean) => void;
}

const TaskRow = memo(
  function TaskRow({ task, tabStop, relativePath, onNavigate, onToggle }: RowProps) {
    return (
      <li className={styles.row} data-task-key={taskKey(task)}>
        <TaskCheckbox checked={task.checked} pressed inRow onToggle={() => onToggle(task, !task.checked)} />
        <button
          type="button"
          className={styles.rowBody}
          tabIndex={tabStop ? 0 : -1}
          aria-describedby={HINT_ID}
          onClick={() => onNavigate(task.path, task.line_number)}
          {...{ [ROW_ATTRIBUTE]: '' }}
        >
          <span className={`${styles.taskText} ${task.checked ? styles.checkedText : ''}`}>{task.text}</span>
          <span className={styles.meta}>
            <span className={styles.metaPath}>{relativePath}</span>
            <span>Line {task.line_number}</span>
            {task.lane === 'in-progress' && <span className={styles.badge}>In Progress</span>}
          </span>
        </button>
      </li>
    );
  },
  (a, b) =>
    sameTask(a.task, b.task) &&
    a.tabStop === b.tabStop &&
    a.relativePath === b.relativePath &&
    a.onNavigate === b.onNavigate &&
    a.onToggle === b.onToggle,
);
