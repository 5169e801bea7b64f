// The kanban board, a chunk of its own loaded on first use. Cards and lanes
// get stable handlers and compare tasks by value, so a drag or a tick
// re-renders only the cards whose task changed, also with thousands of cards.

import {
  memo,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type DragEvent,
  type FocusEvent,
  type KeyboardEvent,
} from 'react';
import { errorMessage } from '../bridge';
import { relativeToWorkspace } from '../paths';
import type { TaskItem, TaskLane } from '../types';
import { findTask, LANES, laneCards, sameTask, taskKey } from './logic';
import { boardStep, laneBeside, rovingKey } from './roving';
import { TaskCheckbox } from './TaskCheckbox';
import { HOME_ATTRIBUTE } from '../shared/focusReturn';
import { isMacPlatform } from '../palette/shortcuts';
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
/** On each card's main button: the board walks them with the arrows. */
const CARD_ATTRIBUTE = 'data-task-card';
const HINT_ID = 'task-board-keys';
const MOD = isMacPlatform() ? 'Cmd' : 'Ctrl';
/** The keys of a card, as its tooltip and its description tell them. */
export const CARD_KEYS = `Arrows move between cards · Enter opens · Space ticks · ${MOD}+Left / ${MOD}+Right move the card to the lane before or after`;

interface CardActions {
  navigate(task: TaskItem): void;
  toggle(task: TaskItem): void;
  dragStart(task: TaskItem, event: DragEvent): void;
  dragEnd(): void;
  accept(event: DragEvent): void;
  drop(lane: TaskLane, event: DragEvent): void;
  /** Moves the card to the lane before (-1) or after (1) its own. */
  moveBeside(task: TaskItem, direction: -1 | 1): void;
}

function cardButton(root: HTMLElement, key: string, lane: TaskLane): HTMLElement | null {
  return root.querySelector<HTMLElement>(
    `section[data-lane="${lane}"] [data-task-key="${CSS.escape(key)}"] [${CARD_ATTRIBUTE}]`,
  );
}

export default function TaskBoardView({ tasks, workspacePath, onNavigate, onMoveTask, onToggleTask }: Props) {
  const lanes = useMemo(() => laneCards(tasks), [tasks]);
  const latest = useRef({ tasks, onNavigate, onMoveTask, onToggleTask });
  latest.current = { tasks, onNavigate, onMoveTask, onToggleTask };
  // The dragged card's key, for drops whose data the webview does not hand over.
  const dragged = useRef<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  // One Tab stop for the cards: the current card (the last one focused).
  const order = useMemo(() => LANES.flatMap(({ lane }) => lanes[lane].map(taskKey)), [lanes]);
  const [current, setCurrent] = useState<string | null>(null);
  const currentIndex = useRef(0);
  const stop = rovingKey(order, current, currentIndex.current);
  const stopLane = stop === null ? null : findTask(tasks, stop)?.lane;
  const board = useRef<HTMLDivElement>(null);
  // A card moved by keyboard, until it shows in its new lane: the focus follows it there.
  const landing = useRef<{ key: string; lane: TaskLane } | null>(null);
  useLayoutEffect(() => {
    const wanted = landing.current;
    const root = board.current;
    if (!wanted || !root) return;
    if (!order.includes(wanted.key)) {
      landing.current = null;
      return;
    }
    const card = cardButton(root, wanted.key, wanted.lane);
    if (!card) return; // still in its old lane: the change is on its way
    landing.current = null;
    const active = document.activeElement;
    if (active === null || active === document.body || root.contains(active)) card.focus();
  }, [order]);

  const actions = useMemo<CardActions>(() => {
    const report = (change: Promise<unknown> | void) => {
      setError(null);
      void Promise.resolve(change).then((failure) => {
        if (!failure) return;
        landing.current = null;
        setError(`Failed to update task: ${errorMessage(failure, String(failure))}`);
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
      moveBeside: (task, direction) => {
        // What a drop on the lane before or after does; the focus stays with the card.
        const lane = laneBeside(task.lane, direction);
        if (lane === null) return;
        landing.current = { key: taskKey(task), lane };
        report(latest.current.onMoveTask(task, lane));
      },
    };
  }, []);

  const keyOf = (target: EventTarget | null) =>
    target instanceof HTMLElement ? (target.closest<HTMLElement>('[data-task-key]')?.dataset.taskKey ?? null) : null;

  const onCardFocus = (event: FocusEvent<HTMLDivElement>) => {
    const key = keyOf(event.target);
    if (key === null) return;
    setCurrent(key);
    currentIndex.current = order.indexOf(key);
  };

  const onCardKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (!target.hasAttribute(CARD_ATTRIBUTE) || event.altKey) return;
    const key = keyOf(target);
    const task = key === null ? undefined : findTask(latest.current.tasks, key);
    if (!task) return;
    const mod = isMacPlatform() ? event.metaKey : event.ctrlKey;
    if (mod && !event.shiftKey && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
      event.preventDefault();
      actions.moveBeside(task, event.key === 'ArrowRight' ? 1 : -1);
      return;
    }
    if (event.ctrlKey || event.metaKey) return;
    if (event.key === ' ') {
      event.preventDefault();
      actions.toggle(task);
      return;
    }
    const laneIndex = LANES.findIndex((entry) => entry.lane === task.lane);
    const counts = LANES.map((entry) => lanes[entry.lane].length);
    const index = lanes[task.lane].findIndex((card) => taskKey(card) === key);
    if (laneIndex < 0 || index < 0) return;
    const next = boardStep(counts, { lane: laneIndex, index }, event.key);
    if (event.key.startsWith('Arrow') || event.key === 'Home' || event.key === 'End') event.preventDefault();
    if (next === null) return;
    const nextLane = LANES[next.lane].lane;
    const card = cardButton(event.currentTarget, taskKey(lanes[nextLane][next.index]), nextLane);
    card?.focus();
    // The whole card, also sideways where the board scrolls to the lane.
    card?.closest('[data-task-key]')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  };
  // A button acts on Space when the key goes up: the card's Space is the tick alone.
  const onCardKeyUp = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === ' ' && (event.target as HTMLElement).hasAttribute(CARD_ATTRIBUTE)) event.preventDefault();
  };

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
      <span id={HINT_ID} hidden>
        {CARD_KEYS}
      </span>
      <div
        className={styles.lanes}
        ref={board}
        onFocus={onCardFocus}
        onKeyDown={onCardKeyDown}
        onKeyUp={onCardKeyUp}
      >
        {LANES.map(({ lane, title, subtitle }) => (
          <Lane
            key={lane}
            lane={lane}
            title={title}
            subtitle={subtitle}
            cards={lanes[lane]}
            stop={stop !== null && stopLane === lane ? stop : null}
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
  /** The key of the card that holds the board's Tab stop. */
  stop: string | null;
  workspacePath: string | null;
  actions: CardActions;
}

// A lane whose cards did not change is skipped as a whole.
const Lane = memo(function Lane({ lane, title, subtitle, cards, stop, workspacePath, actions }: LaneProps) {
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
            tabStop={taskKey(task) === stop}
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
  tabStop: boolean;
  relativePath: string;
  actions: CardActions;
}

const Card = memo(
  function Card({ task, tabStop, relativePath, actions }: CardProps) {
    return (
      <article
        className={styles.card}
        draggable
        data-task-key={taskKey(task)}
        onDragStart={(event) => actions.dragStart(task, event)}
        onDragEnd={actions.dragEnd}
      >
        <div className={styles.cardTop}>
          <TaskCheckbox checked={task.checked} inRow onToggle={() => actions.toggle(task)} />
          <button type="button" className={styles.openButton} tabIndex={-1} onClick={() => actions.navigate(task)}>
            Open
          </button>
        </div>
        <button
          type="button"
          className={styles.cardBody}
          tabIndex={tabStop ? 0 : -1}
          title={CARD_KEYS}
          aria-describedby={HINT_ID}
          onClick={() => actions.navigate(task)}
          {...{ [CARD_ATTRIBUTE]: '' }}
        >
          <span className={`${styles.taskText} ${task.checked ? styles.checkedText : ''}`}>{task.text}</span>
          <span className={styles.meta}>
            <span className={styles.metaPath}>{relativePath}</span>
            <span>Line {task.line_number}</span>
          </span>
        </button>
      </article>
    );
  },
  (a, b) => sameTask(a.task, b.task) && a.tabStop === b.tabStop && a.relativePath === b.relativePath && a.actions === b.actions,
);
