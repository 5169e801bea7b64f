import { describe, expect, it } from 'vitest';
import type { FileMetadata } from '../types';
import { carryTaskRewrite, stampVerdict, type DiskStamp } from './diskText';

const meta = (last_modified: string, size_bytes: number): FileMetadata => ({
  name: 'a.md',
  path: '/w/a.md',
  size_bytes,
  mime_type: 'text/markdown',
  last_modified,
  is_binary: false,
});
const T = '2026-12-14T10:00:00Z';
const long = Date.parse(T) + 60_000;
const stamp = (modified = T, size = 10, takenAt = long): DiskStamp => ({ modified, size, takenAt });

describe('whether a file changed since its tab read it', () => {
  it.each([
    ['time and size as read, long after the write', stamp(), meta(T, 10), 'same'],
    ['a later time', stamp(), meta('2026-12-14T10:00:01Z', 10), 'check'],
    ['another size', stamp(), meta(T, 11), 'check'],
    ['read in the second of the write: a write in the same second hides', stamp(T, 10, Date.parse(T) + 500), meta(T, 10), 'check'],
    ['no stamp', undefined, meta(T, 10), 'check'],
    ['an unknown time', stamp('unknown'), meta('unknown', 10), 'check'],
  ] as const)('%s', (_, known, now, verdict) => {
    expect(stampVerdict(known, now)).toBe(verdict);
  });
});

describe('carrying a task rewritten on disk into edited text', () => {
  const before = 'intro\n- [ ] buy milk\n- [ ] call Bo\n';
  const after = 'intro\n- [x] buy milk\n- [ ] call Bo\n';
  it.each([
    ['edits elsewhere', 'intro, longer\n- [ ] buy milk\n- [ ] call Bo\nmore\n', 'intro, longer\n- [x] buy milk\n- [ ] call Bo\nmore\n'],
    ['lines added above', 'a\nb\nintro\n- [ ] buy milk\n- [ ] call Bo\n', 'a\nb\nintro\n- [x] buy milk\n- [ ] call Bo\n'],
    ['the task line edited', 'intro\n- [ ] buy oat milk\n- [ ] call Bo\n', null],
    ['the old line twice, moved', 'x\nx\n- [ ] buy milk\n- [ ] buy milk\n', null],
  ])('%s', (_, edited, expected) => {
    expect(carryTaskRewrite(edited, before, after, 2)).toBe(expected);
  });

  it('places nothing when the file changed on other lines too, and keeps carriage returns', () => {
    expect(carryTaskRewrite(before, before, after.replace('call Bo', 'call Al'), 2)).toBeNull();
    expect(carryTaskRewrite('z\r\n- [ ] a\r\n', 'y\r\n- [ ] a\r\n', 'y\r\n- [x] a\r\n', 2)).toBe('z\r\n- [x] a\r\n');
  });
});
