// The bottom panel's mode rules: which modes exist, where the panel goes when
// the shown mode runs empty, and what the terminal toggle does.

import type { BottomPanelMode } from '../shared/types';

export interface PanelCounts {
  terminals: number;
  diagnostics: number;
  references: number;
}

export function availableModes(counts: PanelCounts): BottomPanelMode[] {
  const modes: BottomPanelMode[] = [];
  if (counts.terminals > 0) modes.push('terminal');
  if (counts.diagnostics > 0) modes.push('problems');
  if (counts.references > 0) modes.push('references');
  return modes;
}

/** The first mode of `order` that has entries, else none. */
function firstWithEntries(order: BottomPanelMode[], counts: PanelCounts): BottomPanelMode | null {
  const has = { terminal: counts.terminals, problems: counts.diagnostics, references: counts.references };
  return order.find((mode) => has[mode] > 0) ?? null;
}

/** The mode after the counts changed; `previousDiagnostics` is the count at the
 * previous run. */
export function switchedMode(
  mode: BottomPanelMode | null,
  counts: PanelCounts,
  previousDiagnostics: number,
): BottomPanelMode | null {
  if (mode === 'terminal' && counts.terminals === 0) return firstWithEntries(['references', 'problems'], counts);
  if (mode === 'references' && counts.references === 0) return firstWithEntries(['terminal', 'problems'], counts);
  if (mode === 'problems' && counts.diagnostics === 0) return firstWithEntries(['terminal', 'references'], counts);
  if (mode === null && previousDiagnostics === 0 && counts.diagnostics > 0 && counts.terminals === 0) return 'problems';
  return mode;
}

export type ToggleOutcome = { mode: BottomPanelMode | null } | { create: true };

/** What the terminal toggle does with an open workspace. */
export function toggleTerminal(mode: BottomPanelMode | null, counts: PanelCounts): ToggleOutcome {
  if (mode === 'terminal') return { mode: firstWithEntries(['references', 'problems'], counts) };
  if (counts.terminals === 0) return { create: true };
  return { mode: 'terminal' };
}
