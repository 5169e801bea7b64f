import { useEffect, useMemo, useRef, useState } from 'react';
import { readFile, searchWorkspace } from '../commands';
import type { SearchMatch } from '../types';
import {
  DelayedSearch,
  groupMatches,
  highlightParts,
  INITIAL_SEARCH,
  isCutAtStart,
  matchPlacement,
  openingColumn,
} from './logic';
import { excerptParts, resultFolder } from './excerpt';
import styles from './SearchPanel.module.css';
import { LAYER_ATTRIBUTE, useFocusReturn } from '../shared/focusReturn';

interface Props {
  workspacePath: string | null;
  /** Opens a file, at a line and column when given (columns in the page's units). */
  onOpenFile: (path: string, line?: number, column?: number) => void;
  onClose: () => void;
}

/** Searches the text and symbols of the workspace as the user types. The
 * component lives only while the panel is shown, so each opening starts
 * empty. */
export function SearchPanel({ workspacePath, onOpenFile, onClose }: Props) {
  const [state, setState] = useState(INITIAL_SEARCH);
  const [search] = useState(() => new DelayedSearch(searchWorkspace, setState));
  useEffect(() => () => search.dispose(), [search]);
  useFocusReturn();

  // Escape anywhere closes the panel.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [onClose]);

  const groups = useMemo(() => groupMatches(state.matches), [state.matches]);
  const blank = state.query.trim() === '';

  // A match in a line cut at its start opens once its column is counted in the file's line;
  // a panel closed meanwhile opens nothing.
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const openMatch = (match: SearchMatch, query: string) => {
    if (!isCutAtStart(match)) {
      onOpenFile(match.path, match.line_number, matchPlacement(match, query).column);
      return;
    }
    void openingColumn(match, query, readFile).then((column) => {
      if (shown.current) onOpenFile(match.path, match.line_number, column);
    });
  };

  return (
    <aside className={styles.panel} aria-label="Search in Workspace" {...{ [LAYER_ATTRIBUTE]: '' }}>
      <header className={styles.header}>
        <h2 className={styles.title}>Search in Workspace</h2>
        <button type="button" className={styles.close} title="Close search" aria-label="Close search" onClick={onClose}>
          ×
        </button>
      </header>
      <div className={styles.inputRow}>
        <input
          className={styles.input}
          type="text"
          value={state.query}
          placeholder="Search files…"
          spellCheck={false}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          autoFocus
          onChange={(event) => search.setQuery(event.target.value)}
        />
        {state.running && (
          <span className={styles.running} aria-label="Searching">
            …
          </span>
        )}
      </div>
      <div className={styles.results}>
        {blank ? (
          <p className={styles.hint}>Type to search across all workspace files</p>
        ) : groups.length === 0 && !state.running ? (
          <p className={styles.hint}>No results for “{state.query}”</p>
        ) : (
          groups.map((group) => (
            <div key={group.path} className={styles.group} data-search-group={group.path}>
              <button
                type="button"
                className={styles.groupHeader}
                title={group.path}
                onClick={() => onOpenFile(group.path)}
              >
                <FileIcon />
                <span className={styles.fileName}>
                  {group.name}
                  <span className={styles.folder}>{resultFolder(group.path, workspacePath)}</span>
                </span>
                <span className={styles.count}>{group.matches.length}</span>
              </button>
              {group.matches.map((match, index) => (
                <MatchRow key={index} match={match} query={state.answered} onOpen={openMatch} />
              ))}
            </div>
          ))
        )}
        {state.truncated && groups.length > 0 && (
          <p className={styles.truncated}>Results limited to 500 matches — refine your query</p>
        )}
      </div>
    </aside>
  );
}

function MatchRow({
  match,
  query,
  onOpen,
}: {
  match: SearchMatch;
  query: string;
  onOpen: (match: SearchMatch, query: string) => void;
}) {
  const { start, end } = matchPlacement(match, query);
  const [before, hit, after] = excerptParts(...highlightParts(match.line, start, end));
  return (
    <button
      type="button"
      className={styles.match}
      data-line={match.line_number}
      title={match.line.trim()}
      onClick={() => onOpen(match, query)}
    >
      <span className={styles.lineNumber}>{match.line_number}</span>
      {match.kind === 'symbol' && <span className={styles.badge}>{match.symbol_kind ?? 'symbol'}</span>}
      <span className={styles.lineText}>
        {before}
        <mark className={styles.hit}>{hit}</mark>
        {after}
      </span>
    </button>
  );
}

function FileIcon() {
  return (
    <svg className={styles.icon} width="14" height="14" viewBox="0 0 16 16" aria-hidden="true">
      <path
        d="M4 1.5h5.5L13 5v9.5H4z M9.5 1.5V5H13"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.2"
        strokeLinejoin="round"
      />
    </svg>
  );
}
