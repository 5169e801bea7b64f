// The kanban board, a chunk of its own loaded on first use. Cards and lanes
// get stable handlers and compare tasks by value, so a drag or a tick
// re-renders only the cards whose task changed, also with thousands of cards.

import { memo, useMemo, useRef, useState, type DragEvent } from 'react';
import { errorMessage } from '../bridge';
import { relativeToWorkspace } from '../paths';
import type { TaskItem, TaskLane } from '../types';
import { findTask, LANES, laneCards, sameTask, taskKey } from './logic';
import { TaskCheckbox } from './TaskCheckbox';
import { HOME_ATTRIBUTE } from '../shared/focusReturn';
import styles from './TaskViews.module.css';

interface Props {
  tasks: TaskItem[];
  workspacePath: string | null;
  onNavigate: (path: string, line: number, column: number) => void;
  /** Both answer the failure when the task could not be changed, else null. */
  onMoveTask: (task: TaskItem, lane: TaskLane) => Promise<unknown> | void;
  onToggleTask: (task: TaskItem, checked: boolean) => Promise<unknown> | void;
}

const KEY_TYPE = 'text/task-key';

interface CardActions {
  navigate(task: TaskItem): void;
  toggle(task: TaskItem): void;
  dragStart(task: TaskItem, event: DragEvent): void;
  dragEnd(): void;
  accept(event: DragEvent): void;
  drop(lane: TaskLane, event: DragEvent): void;
}

export default function TaskBoardView({ tasks, workspacePath, onNavigate, onMoveTask, onToggleTask }: Props) {
  const lanes = useMemo(() => laneCards(tasks), [tasks]);
  const latest = useRef({ tasks, onNavigate, onMoveTask, onToggleTask });
  latest.current = { tasks, onNavigate, onMoveTask, onToggleTask };
  // The dragged card's key, for drops whose data the webview does not hand over.
  const dragged = useRef<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const actions = useMemo<CardActions>(() => {
    const report = (change: Promise<unknown> | void) => {
      setError(null);
      void Promise.resolve(change).then((failure) => {
        if (failure) setError(`Failed to update task: ${errorMessage(failure, String(failure))}`);
      });
    };
    return {
      navigate: (task) => latest.current.onNavigate(task.path, task.line_number, 0),
      toggle: (task) => report(latest.current.onToggleTask(task, !task.checked)),
      dragStart: (task, event) => {
        const key = taskKey(task);
        dragged.current = key;
        event.dataTransfer.effectAllowed = 'move';
        event.dataTransfer.setData(KEY_TYPE, key);
        event.dataTransfer.setData('text/plain', key);
      },
      dragEnd: () => {
        dragged.current = null;
      },
      accept: (event) => {
        event.preventDefault();
        event.stopPropagation();
        event.dataTransfer.dropEffect = 'move';
      },
      drop: (lane, event) => {
        event.preventDefault();
        event.stopPropagation();
        const key = event.dataTransfer.getData(KEY_TYPE) || event.dataTransfer.getData('text/plain') || dragged.current;
        dragged.current = null;
        if (!key) return;
        const task = findTask(latest.current.tasks, key);
        if (task && task.lane !== lane) report(latest.current.onMoveTask(task, lane));
      },
    };
  }, []);

  return (
    <section className={styles.view} aria-label="Task board" tabIndex={-1} {...{ [HOME_ATTRIBUTE]: '' }}>
      <header className={styles.header}>
        <div className={styles.headerText}>
          <div className={styles.kicker}>Tasks</div>
          <h1 className={styles.title}>Task Board</h1>
          <p className={styles.subtitle}>Drag cards between lanes to update the markdown source.</p>
          {error !== null && (
            <p className={styles.addError} role="alert">
              {error}
            </p>
          )}
        </div>
      </header>
      <div className={styles.lanes}>
        {LANES.map(({ lane, title, subtitle }) => (
          <Lane
            key={lane}
            lane={lane}
            title={title}
            subtitle={subtitle}
            cards={lanes[lane]}
            workspacePath={workspacePath}
            actions={actions}
          />
        ))}
      </div>
    </section>
  );
}

interface LaneProps {
  lane: TaskLane;
  title: string;
  subtitle: string;
  cards: TaskItem[];
  workspacePath: string | null;
  actions: CardActions;
}

// A lane whose cards did not change is skipped as a whole.
const Lane = memo(function Lane({ lane, title, subtitle, cards, workspacePath, actions }: LaneProps) {
  return (
    <section
      className={styles.lane}
      aria-label={title}
      data-lane={lane}
      onDragEnter={actions.accept}
      onDragOver={actions.accept}
      onDrop={(event) => actions.drop(lane, event)}
    >
      <header className={styles.laneHeader}>
        <div className={styles.laneHeading}>
          <h2 className={styles.laneTitle}>{title}</h2>
          <span className={styles.count}>{cards.length}</span>
        </div>
        <p className={styles.laneSubtitle}>{subtitle}</p>
      </header>
      <div className={styles.cards}>
        {cards.map((task) => (
          <Card
            key={taskKey(task)}
            task={task}
            relativePath={relativeToWorkspace(task.path, workspacePath)}
            actions={actions}
          />
        ))}
      </div>
    </section>
  );
});

interface CardProps {
  task: TaskItem;
  relativePath: string;
  actions: CardActions;
}

const Card = memo(
  function Card({ task, relativePath, actions }: CardProps) {
    return (
      <article
        className={styles.card}
        draggable
        data-task-key={taskKey(task)}
        onDragStart={(event) => actions.dragStart(task, event)}
        onDragEnd={actions.dragEnd}
      >
        <div className={styles.cardTop}>
          <TaskCheckbox checked={task.checked} onToggle={() => actions.toggle(task)} />
          <button type="button" className={styles.openButton} onClick={() => actions.navigate(task)}>
            Open
          </button>
        </div>
        <button type="button" className={styles.cardBody} onClick={() => actions.navigate(task)}>
          <span className={`${styles.taskText} ${task.checked ? styles.checkedText : ''}`}>{task.text}</span>
          <span className={styles.meta}>
            <span className={styles.metaPath}>{relativePath}</span>
            <span>Line {task.line_number}</span>
          </span>
        </button>
      </article>
    );
  },
  (a, b) => sameTask(a.task, b.task) && a.relativePath === b.relativePath && a.actions === b.actions,
);
