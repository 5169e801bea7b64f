import { Suspense, lazy, useRef, type KeyboardEvent } from 'react';
import { baseName } from '../paths';
import type { LspDiagnostic, LspLocation } from '../types';
import type { BottomPanelMode } from '../shared/types';
import styles from './BottomPanel.module.css';
import { statusWord, type TerminalStatus, type TerminalTab } from './sessions';

// The terminal and its library are fetched when the first terminal is shown.
const TerminalView = lazy(() => import('./TerminalView').then((chunk) => ({ default: chunk.TerminalView })));

const MODE_LABEL: Record<BottomPanelMode, string> = {
  terminal: 'Terminal',
  problems: 'Problems',
  references: 'References',
};

const DOT: Record<TerminalStatus, string> = {
  starting: 'var(--diagnostic-info)',
  running: 'var(--accent-primary)',
  closing: 'var(--diagnostic-warning)',
  exited: 'var(--fg-muted)',
  failed: 'var(--diagnostic-error)',
};

const SEVERITY_COLOUR: Record<string, string> = {
  error: 'var(--diagnostic-error)',
  warning: 'var(--diagnostic-warning)',
  info: 'var(--diagnostic-info)',
  hint: 'var(--diagnostic-hint)',
};

export interface BottomPanelProps {
  mode: BottomPanelMode;
  availableModes: BottomPanelMode[];
  onModeChange: (mode: BottomPanelMode | null) => void;
  workspacePath: string;
  terminalTabs: TerminalTab[];
  activeTerminalId: number | null;
  onSelectTerminal: (id: number) => void;
  onCloseTerminal: (id: number) => void;
  onNewTerminal: () => void;
  onRestartTerminal: (id: number) => void;
  diagnostics: LspDiagnostic[];
  references: LspLocation[];
  openLocation: (path: string, line: number, column?: number) => void;
}

function capitalise(word: string): string {
  return word.charAt(0).toUpperCase() + word.slice(1);
}

function TerminalTabs(props: BottomPanelProps & { selected: TerminalTab | undefined }) {
  const { terminalTabs: tabs, selected } = props;
  const strip = useRef<HTMLDivElement | null>(null);

  const select = (index: number) => {
    const tab = tabs[(index + tabs.length) % tabs.length];
    if (!tab) return;
    props.onSelectTerminal(tab.id);
    requestAnimationFrame(() =>
      strip.current?.querySelector<HTMLButtonElement>(`[data-terminal-tab="${tab.id}"]`)?.focus(),
    );
  };

  const onKeyDown = (event: KeyboardEvent, index: number, tab: TerminalTab) => {
    switch (event.key) {
      case 'Enter':
      case ' ':
        props.onSelectTerminal(tab.id);
        break;
      case 'ArrowRight':
        select(index + 1);
        break;
      case 'ArrowLeft':
        select(index - 1);
        break;
      case 'Home':
        select(0);
        break;
      case 'End':
        select(tabs.length - 1);
        break;
      case 'Delete':
        props.onCloseTerminal(tab.id);
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  return (
    <div className={styles.tabs} role="tablist" aria-label="Terminal sessions" ref={strip}>
      {tabs.map((tab, index) => {
        const isSelected = tab === selected;
        const word = statusWord(tab);
        return (
          <div key={tab.id} className={`${styles.tab} ${isSelected ? styles.tabActive : ''}`}>
            <button
              type="button"
              role="tab"
              data-terminal-tab={tab.id}
              aria-selected={isSelected}
              tabIndex={isSelected ? 0 : -1}
              className={styles.tabButton}
              title={`${tab.cwd} • ${word}`}
              onClick={() => props.onSelectTerminal(tab.id)}
              onKeyDown={(event) => onKeyDown(event, index, tab)}
            >
              <span className={styles.dot} style={{ background: DOT[tab.status] }} />
              <span className={styles.tabTitle}>{tab.title}</span>
              {tab.status !== 'running' && <span className={styles.tabStatus}>{word}</span>}
            </button>
            <button
              type="button"
              className={styles.iconButton}
              aria-label={`Close ${tab.title}`}
              tabIndex={isSelected ? 0 : -1}
              onClick={() => props.onCloseTerminal(tab.id)}
            >
              ×
            </button>
          </div>
        );
      })}
      <button
        type="button"
        className={styles.iconButton}
        aria-label="New terminal"
        title="New terminal"
        onClick={props.onNewTerminal}
      >
        +
      </button>
    </div>
  );
}

export function BottomPanel(props: BottomPanelProps) {
  const { mode } = props;
  const counts: Record<BottomPanelMode, number> = {
    terminal: props.terminalTabs.length,
    problems: props.diagnostics.length,
    references: props.references.length,
  };
  const selected = props.terminalTabs.find((tab) => tab.id === props.activeTerminalId) ?? props.terminalTabs[0];

  return (
    <section className={styles.panel} aria-label="Bottom panel">
      <div className={styles.header}>
        {props.availableModes.map((m) => (
          <button
            key={m}
            type="button"
            className={`${styles.mode} ${m === mode ? styles.modeActive : ''}`}
            aria-pressed={m === mode}
            onClick={() => props.onModeChange(m)}
          >
            {MODE_LABEL[m]}
            <span className={styles.count}>{counts[m]}</span>
          </button>
        ))}
        {mode === 'terminal' ? <TerminalTabs {...props} selected={selected} /> : <div className={styles.spacer} />}
        <button
          type="button"
          className={styles.iconButton}
          aria-label="Close panel"
          title="Close panel"
          onClick={() => props.onModeChange(null)}
        >
          ×
        </button>
      </div>
      {mode === 'terminal' && selected && (
        <div className={styles.terminalBody} role="tabpanel">
          <Suspense fallback={null}>
            <TerminalView
              key={selected.id}
              terminalId={selected.id}
              cwd={selected.cwd}
              workspacePath={props.workspacePath}
              isActive={selected.id === props.activeTerminalId}
              status={selected.status}
              exitCode={selected.exitCode}
              signal={selected.signal}
              success={selected.success}
              errorMessage={selected.errorMessage}
              outputChunks={selected.outputChunks}
              onRestart={() => props.onRestartTerminal(selected.id)}
              onOpenWorkspaceFile={(path, line, column) => props.openLocation(path, line ?? 1, column ?? 0)}
            />
          </Suspense>
        </div>
      )}
      {mode === 'problems' && (
        <ul className={`${styles.body} ${styles.list}`} aria-label="Problems">
          {props.diagnostics.map((d, index) => (
            <li key={index}>
              <button
                type="button"
                className={styles.row}
                onClick={() => props.openLocation(d.path, d.range.start.line, d.range.start.column)}
              >
                <span className={styles.pill} style={{ background: SEVERITY_COLOUR[d.severity] }}>
                  {capitalise(d.severity)}
                </span>
                <span className={styles.message}>{d.message}</span>
                <span className={styles.location}>
                  {baseName(d.path)}:{d.range.start.line}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {mode === 'references' && (
        <ul className={`${styles.body} ${styles.list}`} aria-label="References">
          {props.references.map((r, index) => (
            <li key={index}>
              <button
                type="button"
                className={styles.row}
                onClick={() => props.openLocation(r.path, r.range.start.line, r.range.start.column)}
              >
                <span className={styles.message}>{r.preview || baseName(r.path)}</span>
                <span className={styles.location}>
                  {baseName(r.path)}:{r.range.start.line}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
