import { memo, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { errorMessage } from '../bridge';
import { relativeToWorkspace } from '../paths';
import type { TaskItem } from '../types';
import { filterCounts, groupTasks, sameTask, taskKey, type TaskFilter } from './logic';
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

      <div className={styles.listBody}>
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

interface RowProps {
  task: TaskItem;
  relativePath: string;
  onNavigate: (path: string, line: number) => void;
  onToggle: (task: TaskItem, checked: boolean) => void;
}

const TaskRow = memo(
  function TaskRow({ task, relativePath, onNavigate, onToggle }: RowProps) {
    return (
      <li className={styles.row} data-task-key={taskKey(task)}>
        <TaskCheckbox checked={task.checked} pressed onToggle={() => onToggle(task, !task.checked)} />
        <button type="button" className={styles.rowBody} onClick={() => onNavigate(task.path, task.line_number)}>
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
  (a, b) => sameTask(a.task, b.task) && a.relativePath === b.relativePath && a.onNavigate === b.onNavigate && a.onToggle === b.onToggle,
);
