// Scoring and ranking of palette entries against the typed query.

import type { PaletteItem } from './types';

/** How many entries the palette shows at most. */
export const MAX_RESULTS = 64;

/** The value one field gives a (lower-cased, trimmed) query; -1 for no match. */
export function fieldScore(field: string, query: string): number {
  if (field.startsWith(query)) return 120 - (field.length - query.length);
  const at = field.indexOf(query);
  if (at >= 0) return 90 - at;
  // The query's characters in order, each at its first occurrence after the
  // previous match.
  let next = 0;
  for (const ch of query) {
    const found = field.indexOf(ch, next);
    if (found < 0) return -1;
    next = found + ch.length;
  }
  return 48 - next;
}

/** The query as the fields are matched against it. */
export function normalQuery(query: string): string {
  return query.toLowerCase().trim();
}

/** 100 for an empty query; else the best value of the label, detail, hint and
 * keywords, or -1 when none matches. */
export function scorePaletteItem(item: PaletteItem, query: string): number {
  if (query === '') return 100;
  const q = normalQuery(query);
  const fields = [item.label, item.detail, item.hint, ...(item.keywords ?? [])];
  let best = -1;
  for (const field of fields) {
    if (!field) continue;
    best = Math.max(best, fieldScore(field.toLowerCase(), q));
  }
  return best;
}

const collator = new Intl.Collator();

/** An entry with its score and its place among all entries (ties on score and
 * label keep that order). */
export interface Ranked<T> {
  value: T;
  label: string;
  score: number;
  index: number;
}

// Best first; ties by label, then by the order the items came in (as a stable sort leaves them).
function before<T>(a: Ranked<T>, b: Ranked<T>): boolean {
  if (a.score !== b.score) return a.score > b.score;
  const byLabel = collator.compare(a.label, b.label);
  return byLabel !== 0 ? byLabel < 0 : a.index < b.index;
}

/** The best `MAX_RESULTS` entries offered to it, best first. Only the best are
 * kept while entries are offered, so hundreds of thousands of them are ranked
 * without sorting them all. */
export class TopRanked<T> {
  readonly entries: Ranked<T>[] = [];

  /** Whether an entry of this score could still get in (a cheap test before building it). */
  wants(score: number): boolean {
    return score >= 0 && (this.entries.length < MAX_RESULTS || score >= this.entries[this.entries.length - 1].score);
  }

  offer(entry: Ranked<T>): void {
    if (entry.score < 0) return;
    const top = this.entries;
    if (top.length === MAX_RESULTS && !before(entry, top[top.length - 1])) return;
    let low = 0;
    let high = top.length;
    while (low < high) {
      const mid = (low + high) >> 1;
      if (before(top[mid], entry)) low = mid + 1;
      else high = mid;
    }
    top.splice(low, 0, entry);
    if (top.length > MAX_RESULTS) top.pop();
  }
}

/** The best entries of the items for the query, with their scores. */
export function rankScored(items: readonly PaletteItem[], query: string): Ranked<PaletteItem>[] {
  const top = new TopRanked<PaletteItem>();
  items.forEach((item, index) => top.offer({ value: item, label: item.label, score: scorePaletteItem(item, query), index }));
  return top.entries;
}

/** The best of two ranked lists together, as ranking all their entries at once would give. */
export function mergeRanked<T>(a: readonly Ranked<T>[], b: readonly Ranked<T>[]): Ranked<T>[] {
  const top = new TopRanked<T>();
  for (const entry of a) top.offer(entry);
  for (const entry of b) top.offer(entry);
  return top.entries;
}

/** The entries worth showing for the query: best first, ties by label, at
 * most `MAX_RESULTS`. */
export function rankPaletteItems(items: readonly PaletteItem[], query: string): PaletteItem[] {
  return rankScored(items, query).map((entry) => entry.value);
}
