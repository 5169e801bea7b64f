import { describe, expect, it } from 'vitest';
import { boardStep, columnStep, laneBeside, rovingKey } from './roving';

describe('the Tab stop of a list', () => {
  it.each([
    // keys, current, index it had → the row holding the stop
    [['a', 'b', 'c'], null, 0, 'a'],
    [['a', 'b', 'c'], 'c', 2, 'c'],
    [['a', 'c'], 'b', 1, 'c'], // ticked out of the filter: the row now in its place
    [['a', 'b'], 'z', 5, 'b'], // the last row went: the new last one
    [[], 'a', 0, null],
  ])('%j, current %s (was at %i) → %s', (keys, current, index, expected) => {
    expect(rovingKey(keys, current, index)).toBe(expected);
  });
});

describe('arrows in a column', () => {
  it.each([
    [3, 0, 'ArrowDown', 1],
    [3, 2, 'ArrowDown', null], // no wrap at the ends
    [3, 1, 'ArrowUp', 0],
    [3, 0, 'ArrowUp', null],
    [5, 2, 'Home', 0],
    [5, 2, 'End', 4],
    [5, 4, 'End', null],
    [5, 2, 'PageDown', null],
    [0, 0, 'ArrowDown', null],
  ])('%i rows, at %i, %s → %s', (count, index, key, expected) => {
    expect(columnStep(count, index, key)).toBe(expected);
  });
});

describe('arrows on the board', () => {
  it.each([
    // cards per lane, from, key → to
    [[3, 2, 4], { lane: 0, index: 1 }, 'ArrowDown', { lane: 0, index: 2 }],
    [[3, 2, 4], { lane: 2, index: 0 }, 'End', { lane: 2, index: 3 }],
    [[3, 2, 4], { lane: 0, index: 2 }, 'ArrowRight', { lane: 1, index: 1 }], // the lane's last card
    [[3, 0, 4], { lane: 0, index: 1 }, 'ArrowRight', { lane: 2, index: 1 }], // past an empty lane
    [[3, 0, 0], { lane: 0, index: 1 }, 'ArrowRight', null],
    [[3, 2, 4], { lane: 0, index: 0 }, 'ArrowLeft', null],
    [[3, 2, 4], { lane: 2, index: 3 }, 'ArrowLeft', { lane: 1, index: 1 }],
  ])('%j from %j, %s → %j', (counts, from, key, expected) => {
    expect(boardStep(counts, from, key)).toEqual(expected);
  });

  it('moves a card one lane at a time, not past either end', () => {
    expect(laneBeside('todo', 1)).toBe('in-progress');
    expect(laneBeside('in-progress', 1)).toBe('done');
    expect(laneBeside('done', 1)).toBeNull();
    expect(laneBeside('in-progress', -1)).toBe('todo');
    expect(laneBeside('todo', -1)).toBeNull();
  });
});
