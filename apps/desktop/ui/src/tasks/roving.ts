// The task list and the board by keyboard: each is one stop of the Tab order,
// the arrows move between its rows or cards, and on the board a key moves the
// card to the next lane as a drop does.

import type { TaskLane } from '../types';
import { LANES } from './logic';

/** The row that holds the list's Tab stop: the current one while it is shown; when it has
 * gone, the one now at its place (`lastIndex`), else the last; none for an empty list. */
export function rovingKey(keys: readonly string[], current: string | null, lastIndex: number): string | null {
  if (keys.length === 0) return null;
  if (current !== null && keys.includes(current)) return current;
  return keys[Math.min(Math.max(lastIndex, 0), keys.length - 1)];
}

/** Where Up, Down, Home and End go from `index` in a column of `count`: null for any
 * other key or when there is nowhere to go. The ends do not wrap. */
export function columnStep(count: number, index: number, key: string): number | null {
  if (count === 0) return null;
  let next: number;
  switch (key) {
    case 'ArrowDown':
      next = Math.min(index + 1, count - 1);
      break;
    case 'ArrowUp':
      next = Math.max(index - 1, 0);
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = count - 1;
      break;
    default:
      return null;
  }
  return next === index ? null : next;
}

/** A card's place on the board: its lane (0 to 2) and its index in that lane. */
export interface BoardPlace {
  lane: number;
  index: number;
}

/** Where an arrow, Home or End goes from `from` on a board whose lanes hold `counts`
 * cards: Up, Down, Home and End stay in the lane; Left and Right go to the nearest lane
 * on that side that has cards, at the same height or its last card. */
export function boardStep(counts: readonly number[], from: BoardPlace, key: string): BoardPlace | null {
  if (key === 'ArrowLeft' || key === 'ArrowRight') {
    const step = key === 'ArrowRight' ? 1 : -1;
    for (let lane = from.lane + step; lane >= 0 && lane < counts.length; lane += step) {
      if (counts[lane] > 0) return { lane, index: Math.min(from.index, counts[lane] - 1) };
    }
    return null;
  }
  const index = columnStep(counts[from.lane] ?? 0, from.index, key);
  return index === null ? null : { lane: from.lane, index };
}

/** The lane beside `lane` (-1 the one before, 1 the one after), or null at either end. */
export function laneBeside(lane: TaskLane, direction: -1 | 1): TaskLane | null {
  const at = LANES.findIndex((entry) => entry.lane === lane);
  if (at < 0) return null;
  return LANES[at + direction]?.lane ?? null;
}
