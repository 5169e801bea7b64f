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

/** The entries worth showing for the query: best first, ties by label, at
 * most `MAX_RESULTS`. */
export function rankPaletteItems(items: readonly PaletteItem[], query: string): PaletteItem[] {
  return items
    .map((item) => ({ item, score: scorePaletteItem(item, query) }))
    .filter((entry) => entry.score >= 0)
    .sort((a, b) => b.score - a.score || collator.compare(a.item.label, b.item.label))
    .slice(0, MAX_RESULTS)
    .map((entry) => entry.item);
}
