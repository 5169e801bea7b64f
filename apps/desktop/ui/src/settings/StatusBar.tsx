import { baseName } from '../paths';
import type { LspServerStatus } from '../types';
import styles from './StatusBar.module.css';

interface Props {
  workspacePath: string | null;
  activePath: string | null;
  statuses: LspServerStatus[];
  lspStatusMessage: string | null;
  terminalCount: number;
  terminalSummary: string | null;
  activeTerminalTitle: string | null;
  terminalPanelShown: boolean;
  onToggleTerminalPanel: () => void;
}

/** The extension shown for a file name: the text after its last ".", unless
 * that "." is the name's first character. */
export function displayExtension(name: string): string | null {
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : null;
}

export function StatusBar(props: Props) {
  const fileName = props.activePath !== null ? baseName(props.activePath) : null;
  const extension = fileName !== null ? displayExtension(fileName) : null;
  const ready = props.statuses.filter((s) => s.state === 'ready').length;
  const terminalLabel =
    props.terminalCount > 0 && props.terminalSummary
      ? `Terminal ${props.terminalCount}. ${props.terminalSummary}`
      : 'Toggle terminal panel';

  return (
    <footer className={styles.bar} role="status" aria-label="Status bar">
      <div className={styles.side}>
        {props.workspacePath !== null && <span className={styles.item}>{baseName(props.workspacePath)}</span>}
        {props.lspStatusMessage !== null && (
          <span className={`${styles.item} ${styles.warning}`} title={props.lspStatusMessage}>
            {props.lspStatusMessage}
          </span>
        )}
      </div>
      <div className={`${styles.side} ${styles.right}`}>
        <button
          type="button"
          className={`${styles.item} ${styles.button} ${props.terminalPanelShown ? styles.active : ''}`}
          aria-label={terminalLabel}
          onClick={props.onToggleTerminalPanel}
        >
          {props.terminalCount > 0 ? `Terminal ${props.terminalCount}` : 'Terminal'}
        </button>
        {props.terminalSummary && <span className={styles.item}>{props.terminalSummary}</span>}
        {props.activeTerminalTitle && <span className={styles.item}>{props.activeTerminalTitle}</span>}
        {props.statuses.length > 0 && (
          <span className={styles.item}>
            LSP {ready}/{props.statuses.length}
          </span>
        )}
        {fileName !== null && <span className={styles.item}>{fileName}</span>}
        {extension !== null && <span className={styles.item}>{extension}</span>}
      </div>
    </footer>
  );
}
