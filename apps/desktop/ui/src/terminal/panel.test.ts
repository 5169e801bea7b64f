import { describe, expect, it } from 'vitest';
import { availableModes, switchedMode, toggleTerminal } from './panel';

const counts = (terminals: number, diagnostics: number, references: number) => ({ terminals, diagnostics, references });

describe('bottom panel modes', () => {
  it('lists the modes that have entries, in order', () => {
    expect(availableModes(counts(1, 2, 3))).toEqual(['terminal', 'problems', 'references']);
    expect(availableModes(counts(0, 0, 1))).toEqual(['references']);
  });

  it.each([
    ['terminal', counts(0, 1, 1), 0, 'references'],
    ['terminal', counts(0, 1, 0), 0, 'problems'],
    ['terminal', counts(0, 0, 0), 0, null],
    ['references', counts(1, 1, 0), 1, 'terminal'],
    ['references', counts(0, 1, 0), 1, 'problems'],
    ['problems', counts(0, 0, 2), 2, 'references'],
    ['problems', counts(1, 0, 2), 2, 'terminal'],
    // First diagnostics while hidden: problems, unless a terminal tab exists.
    [null, counts(0, 2, 0), 0, 'problems'],
    [null, counts(1, 2, 0), 0, null],
    [null, counts(0, 3, 0), 2, null],
    ['terminal', counts(1, 5, 0), 0, 'terminal'],
  ] as const)('%s with %o (before: %i diagnostics) goes to %s', (mode, c, before, next) => {
    expect(switchedMode(mode, c, before)).toBe(next);
  });

  it('toggles the terminal panel', () => {
    expect(toggleTerminal('terminal', counts(1, 1, 1))).toEqual({ mode: 'references' });
    expect(toggleTerminal('terminal', counts(1, 1, 0))).toEqual({ mode: 'problems' });
    expect(toggleTerminal('terminal', counts(1, 0, 0))).toEqual({ mode: null });
    expect(toggleTerminal('problems', counts(0, 1, 0))).toEqual({ create: true });
    expect(toggleTerminal(null, counts(2, 0, 0))).toEqual({ mode: 'terminal' });
  });
});
