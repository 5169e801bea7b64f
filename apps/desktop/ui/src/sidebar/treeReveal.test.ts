// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { revealWhenShown } from './treeFocus';

describe('revealWhenShown', () => {
  let field: HTMLInputElement;
  let row: HTMLElement | undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = '<input id="field"><div id="tree"></div>';
    field = document.getElementById('field') as HTMLInputElement;
    row = undefined;
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const addRow = () => {
    row = document.createElement('div');
    row.tabIndex = 0;
    document.getElementById('tree')!.append(row);
  };

  it.each([
    ['nothing happens meanwhile', null, true],
    ['a key is pressed meanwhile', 'keydown', false],
    ['a pointer button is pressed meanwhile', 'mousedown', false],
  ])('a row that comes late takes the focus when %s', (_what, event, takesFocus) => {
    const done = vi.fn();
    revealWhenShown(document, () => row, true, 3000, done);
    vi.advanceTimersByTime(120);
    if (event) document.body.dispatchEvent(new Event(event, { bubbles: true }));
    field.focus(); // where the person went (or where the focus already was)
    addRow();
    vi.advanceTimersByTime(60);
    expect(done).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(takesFocus ? row : field);
  });

  it('a row already there is focused at once, and a wait that runs out ends all the same', () => {
    addRow();
    const found = vi.fn();
    revealWhenShown(document, () => row, true, 3000, found);
    expect(found).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(row);

    const missing = vi.fn();
    revealWhenShown(document, () => undefined, true, 300, missing);
    vi.advanceTimersByTime(250);
    expect(missing).not.toHaveBeenCalled();
    vi.advanceTimersByTime(100);
    expect(missing).toHaveBeenCalledTimes(1);
  });
});
