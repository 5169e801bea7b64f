import { useDeferredValue, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { LAYER_ATTRIBUTE } from '../shared/focusReturn';
import { useModal } from '../shared/modal';
import styles from './CommandPalette.module.css';
import { mergeRanked, rankScored, scorePaletteItem, type Ranked } from './ranking';
import { isMacPlatform } from './shortcuts';
import type { PaletteItem } from './types';

/** Ranks the workspace's symbols, which come after the items, where they are held; answers
 * null when a later query has taken the place of this one. */
export type SymbolRanker = (query: string) => Promise<Ranked<PaletteItem>[] | null>;

interface Props {
  items: readonly PaletteItem[];
  rankSymbols?: SymbolRanker;
  onClose(): void;
}

/** The modal list of commands, tabs, files and symbols. It exists only while
 * open, so each opening starts with an empty query and the first entry chosen. */
export function CommandPalette({ items, rankSymbols, onClose }: Props) {
  const [query, setQuery] = useState('');
  const [chosen, setChosen] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);

  // Ranking trails the typing, so a burst of keys is ranked once.
  const deferredQuery = useDeferredValue(query);
  const ranked = useMemo(() => rankScored(items, deferredQuery), [items, deferredQuery]);
  // The symbols are ranked elsewhere and arrive later; until the ones for the query do, those
  // shown for the query before stay, scored again (those that no longer match drop out).
  const [symbols, setSymbols] = useState<{ ranker: SymbolRanker; query: string; entries: Ranked<PaletteItem>[] }>();
  useEffect(() => {
    if (!rankSymbols) return;
    let live = true;
    void rankSymbols(deferredQuery).then((entries) => {
      if (live && entries) setSymbols({ ranker: rankSymbols, query: deferredQuery, entries });
    });
    return () => {
      live = false;
    };
  }, [rankSymbols, deferredQuery]);
  const results = useMemo(() => {
    if (!symbols || symbols.ranker !== rankSymbols) return ranked.map((entry) => entry.value);
    const entries = symbols.entries.map((entry) => ({
      ...entry,
      index: items.length + entry.index,
      score: symbols.query === deferredQuery ? entry.score : scorePaletteItem(entry.value, deferredQuery),
    }));
    return mergeRanked(ranked, entries).map((entry) => entry.value);
  }, [ranked, symbols, rankSymbols, items.length, deferredQuery]);
  const current = Math.min(chosen, results.length - 1);

  // Focus moves to the query. The palette is modal: Tab stays in it, its keys reach nothing
  // behind it, and the focus goes back where it was unless a chosen entry takes it elsewhere.
  useEffect(() => {
    input.current?.focus();
  }, []);
  useEffect(() => setChosen(0), [query]);
  useEffect(() => {
    if (chosen > 0 && chosen >= results.length) setChosen(Math.max(0, results.length - 1));
  }, [chosen, results.length]);
  useEffect(() => {
    list.current?.querySelector('[data-chosen="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [current, results]);

  const run = (item: PaletteItem | undefined) => {
    if (!item) return;
    onClose();
    item.onSelect();
  };

  const onKey = (event: KeyboardEvent<HTMLElement>) => {
    const mod = isMacPlatform() ? event.metaKey : event.ctrlKey;
    if (mod && !event.shiftKey && event.key.toLowerCase() === 'p') {
      // The key that opened it closes it.
      event.preventDefault();
      onClose();
      return;
    }
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        setChosen(Math.min(current + 1, results.length - 1));
        break;
      case 'ArrowUp':
        event.preventDefault();
        setChosen(Math.max(current - 1, 0));
        break;
      case 'Enter':
        if (event.nativeEvent.isComposing) return;
        event.preventDefault();
        run(results[current]);
        break;
    }
  };
  const modal = useModal({ onEscape: onClose, onKey });

  return (
    <div
      className={styles.layer}
      {...{ [LAYER_ATTRIBUTE]: '' }}
      onPointerDown={(event) => {
        event.stopPropagation();
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className={styles.panel} aria-label="Command Palette" {...modal}>
        <div className={styles.inputRow}>
          <span className={styles.glyph} aria-hidden="true">
            ⌕
          </span>
          <input
            ref={input}
            className={styles.input}
            value={query}
            placeholder="Type a command or file name…"
            spellCheck={false}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            aria-label="Command Palette"
            onChange={(event) => setQuery(event.target.value)}
          />
          <kbd className={styles.keyHint}>Esc</kbd>
        </div>
        <div className={styles.results} ref={list} role="listbox" aria-label="Results">
          {results.length === 0 ? (
            <div className={styles.empty}>
              {deferredQuery.trim() === '' ? 'No commands available.' : `No results for “${deferredQuery}”.`}
            </div>
          ) : (
            results.map((item, index) => (
              <div key={item.id} className={styles.entry}>
                {(index === 0 || results[index - 1].group !== item.group) && (
                  <div className={styles.group}>{item.group}</div>
                )}
                <button
                  type="button"
                  tabIndex={-1}
                  role="option"
                  aria-selected={index === current}
                  data-chosen={index === current}
                  className={`${styles.item} ${index === current ? styles.chosen : ''}`}
                  onMouseMove={() => index !== current && setChosen(index)}
                  onClick={() => run(item)}
                >
                  <span className={styles.text}>
                    <span className={styles.label}>{item.label}</span>
                    {item.detail && <span className={styles.detail}>{item.detail}</span>}
                  </span>
                  {item.hint && <span className={styles.hint}>{item.hint}</span>}
                  {item.shortcut && <kbd className={styles.shortcut}>{item.shortcut}</kbd>}
                </button>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
