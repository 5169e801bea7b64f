import { describe, expect, it } from 'vitest';
import { ChangeSet, EditorState, Text } from '@codemirror/state';
import { forEachDiagnostic, linter, setDiagnostics, type Diagnostic } from '@codemirror/lint';
import { externalTextUpdate, textChanges } from './textChanges';
import { lintEntries } from './positions';
import type { LspDiagnostic } from '../types';

const doc = (text: string) => Text.of(text.split(/\r\n?|\n/));

/** Applies the changes as the editor would, checking they are ordered and inside the text. */
function apply(before: string, after: string): { text: string; changes: ChangeSet } {
  const old = doc(before);
  const list = textChanges(old, after);
  let last = 0;
  for (const change of list) {
    expect(change.from).toBeGreaterThanOrEqual(last);
    expect(change.to).toBeGreaterThanOrEqual(change.from);
    expect(change.to).toBeLessThanOrEqual(old.length);
    last = change.to;
  }
  const changes = ChangeSet.of(list, old.length);
  return { text: changes.apply(old).toString(), changes };
}

/** A small random generator, so a failure can be replayed. */
function random(seed: number) {
  let state = seed >>> 0;
  return (below: number) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state % below;
  };
}

const PIECES = ['a', 'b', 'foo', 'bar', ' ', '\t', '\n', '\n', '\r\n', '😀', 'ж', '(', ')', '.', ''];

function randomText(next: (below: number) => number, length: number): string {
  let text = '';
  for (let i = 0; i < length; i++) text += PIECES[next(PIECES.length)];
  return text;
}

/** A copy of `text` with a few pieces removed, replaced or added. */
function edited(next: (below: number) => number, text: string): string {
  let result = text;
  for (let n = next(6); n >= 0; n--) {
    const at = next(result.length + 1);
    const cut = next(4);
    result = result.slice(0, at) + randomText(next, next(4)) + result.slice(at + cut);
  }
  return result;
}

describe('textChanges', () => {
  it('turns the document into the new text, line breaks read as the editor reads them', () => {
    const cases: [string, string][] = [
      ['', ''],
      ['', 'a'],
      ['a', ''],
      ['a\nb', 'a'],
      ['a\nb', 'a\nb\nc'],
      ['a\nb\n', 'a\nb\n\n'],
      ['a\nb\n', 'a\n'],
      ['x\na\nb', 'a\nb'],
      ['a\r\nb\r\n', 'a\r\nc\r\n'],
      ['😀😀', '😀😁'],
      ['one\ntwo\nthree', 'zero\none\ntwo\nthree\nfour'],
    ];
    for (const [before, after] of cases) {
      expect(apply(before, after).text, JSON.stringify([before, after])).toBe(doc(after).toString());
    }
    const next = random(28);
    for (let round = 0; round < 3000; round++) {
      const before = randomText(next, next(40));
      const after = edited(next, before);
      expect(apply(before, after).text, JSON.stringify([before, after])).toBe(doc(after).toString());
    }
  });

  it('an equal text needs no change', () => {
    expect(textChanges(doc('a\nb\n'), 'a\nb\n')).toEqual([]);
    expect(textChanges(doc('a\nb'), 'a\r\nb')).toEqual([]);
  });

  it('replaces only the renamed words, so a place on any line stays on its line', () => {
    const lines = Array.from({ length: 400 }, (_, i) => `const v${i} = ${i};`);
    lines[0] = 'export function shout(text: string) { return text; }';
    lines[300] = 'const far = shout("far") + shout("again");';
    lines[399] = 'shout("last");';
    const before = lines.join('\n') + '\n';
    const after = before.replaceAll('shout', 'yell');
    const { text, changes } = apply(before, after);
    expect(text).toBe(after);
    expect(textChanges(doc(before), after)).toHaveLength(4);
    const old = doc(before);
    const renamed = doc(after);
    // A place before, inside and after a renamed word, and on an untouched line.
    for (const [line, column] of [[301, 3], [301, 13], [301, 30], [200, 5], [400, 0]]) {
      const at = changes.mapPos(old.line(line).from + column);
      expect(renamed.lineAt(at).number).toBe(line);
    }
  });

  it('keeps the lines around an outside change where they were', () => {
    const before = 'one\ntwo\nthree\nfour\n';
    const after = 'zero\none\ntwo\nTHREE\nfour\nfive\n';
    const { changes } = apply(before, after);
    const old = doc(before);
    const now = doc(after);
    expect(now.lineAt(changes.mapPos(old.line(4).from + 2)).text).toBe('four');
    expect(now.lineAt(changes.mapPos(old.line(2).from + 1)).text).toBe('two');
  });

  it('a rewrite that shares almost nothing is still applied whole', () => {
    const before = Array.from({ length: 20000 }, (_, i) => `line ${i}`).join('\n');
    const after = Array.from({ length: 20000 }, (_, i) => `row ${i * 7}`).join('\n');
    expect(apply(before, after).text).toBe(after);
  });
});

describe('externalTextUpdate', () => {
  const path = '/w/broken.ts';
  const error = (line: number, start: number, end: number): LspDiagnostic => ({
    path,
    range: { start: { line, column: start }, end: { line, column: end } },
    severity: 'error',
    message: "Type 'string' is not assignable to type 'number'.",
  });
  const marksOf = (state: EditorState) => {
    const found: { text: string; line: number }[] = [];
    forEachDiagnostic(state, (_d: Diagnostic, from: number, to: number) =>
      found.push({ text: state.doc.sliceString(from, to), line: state.doc.lineAt(from).number }),
    );
    return found;
  };
  const before = 'const a: number = 1;\nconst count: number = "three";\nconsole.log(a, count);\n';

  /** An editor showing `before` with the error on `count` drawn, the cursor on `at`. */
  function editor(at: number) {
    const state = EditorState.create({ doc: before, selection: { anchor: at }, extensions: [linter(null)] });
    return state.update(setDiagnostics(state, lintEntries(state.doc, path, [error(2, 6, 11)]))).state;
  }

  it('places the diagnostics as they stand on the new text, whichever arrived first', () => {
    const cases: { what: string; text: string; diagnostics: LspDiagnostic[]; mark: { text: string; line: number } }[] = [
      {
        what: 'the server republished the same diagnostic for a rewritten line',
        text: 'const a: number = 1;\nconst total: number = "four";\nconsole.log(a, total);\n',
        diagnostics: [error(2, 6, 11)],
        mark: { text: 'total', line: 2 },
      },
      {
        what: 'the diagnostic for the new text came before the text',
        text: '// moved\n\nconst a: number = 1;\nconst count: number = "three";\nconsole.log(a, count);\n',
        diagnostics: [error(4, 6, 11)],
        mark: { text: 'count', line: 4 },
      },
      {
        what: 'the old diagnostic still stands',
        text: 'const a: number = 1;\nconst count: number = "four";\nconsole.log(count);\n',
        diagnostics: [error(2, 6, 11)],
        mark: { text: 'count', line: 2 },
      },
    ];
    for (const { what, text, diagnostics, mark } of cases) {
      const start = editor(0);
      const spec = externalTextUpdate(start, text, (doc) => lintEntries(doc, path, diagnostics));
      expect(spec, what).not.toBeNull();
      const state = start.update(spec!).state;
      expect(state.doc.toString(), what).toBe(text);
      expect(marksOf(state), what).toEqual([mark]);
    }
  });

  it('keeps the cursor on its line', () => {
    const start = editor(before.indexOf('console') + 3);
    const text = '// moved\n' + before.replaceAll('count', 'total');
    const state = start.update(externalTextUpdate(start, text, () => [])!).state;
    expect(state.doc.lineAt(state.selection.main.head).text).toBe('console.log(a, total);');
    expect(marksOf(state)).toEqual([]);
  });

  it('answers null for the text the document already holds', () => {
    expect(externalTextUpdate(editor(0), before.replaceAll('\n', '\r\n'), () => [])).toBeNull();
  });
});
