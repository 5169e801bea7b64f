// Scoring and ranking of palette entries against the typed query.

import type { PaletteItem } from './types';

/** How many entries the palette shows at most. */
export const MAX_RESULTS = 64;

/** The value one field gives a (lower-cased, trimmed) query; -1 for no match. */
function fieldScore(field: string, query: string): number {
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

/** 100 for an empty query; else the best value of the label, detail, hint and
 * keywords, or -1 when none matches. */
export function scorePaletteItem(item: PaletteItem, query: string): number {
  if (query === '') return 100;
  const q = query.toLowerCase().trim();
  const fields = [item.label, item.detail, item.hint, ...(item.keywords ?? [])];
  let best = -1;
  for (const field of fields) {
    if (!field) continue;
    best = Math.max(best, fieldScore(field.toLowerCase(), q));
  }
  return best;
}

const collator = new Intl.Collator();

type Ranked = { item: PaletteItem; score: number; index: number };

// Best first; ties by label, then by the order the items came in (as a stable sort leaves them).
function before(a: Ranked, b: Ranked): boolean {
  if (a.score !== b.score) return a.score > b.score;
  const byLabel = collator.compare(a.item.label, b.item.label);
  return byLabel !== 0 ? byLabel < 0 : a.index < b.index;
}

/** The entries worth showing for the query: best first, ties by label, at
 * most `MAX_RESULTS`. Only the best are kept while the items are scored, so a
 * workspace with hundreds of thousands of symbols is ranked without sorting
 * them all. */
export function rankPaletteItems(items: readonly PaletteItem[], query: string): PaletteItem[] {
  const top: Ranked[] = [];
  items.forEach((item, index) => {
    const score = scorePaletteItem(item, query);
    if (score < 0) return;
    const entry = { item, score, index };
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
  });
  return top.map((entry) => entry.item);
}
