import { baseName } from '../paths';
import type { RecentItem } from '../types';
import styles from './WelcomeScreen.module.css';

export interface WelcomeScreenProps {
  recentWorkspaces: readonly RecentItem[];
  onOpenFolder(): void;
  onOpenRecentWorkspace(path: string): void;
  onRemoveRecentWorkspace(path: string): void;
}

const RECENT_SHOWN = 8;

/** Shown while no file is active: open a folder, or one of the recent ones. */
export function WelcomeScreen({
  recentWorkspaces,
  onOpenFolder,
  onOpenRecentWorkspace,
  onRemoveRecentWorkspace,
}: WelcomeScreenProps) {
  const recent = recentWorkspaces.slice(0, RECENT_SHOWN);
  return (
    <div className={styles.welcome} data-testid="welcome">
      <div className={styles.column}>
        <img className={styles.logo} src="/mivo.svg" alt="Mivo logo" width={72} height={72} draggable={false} />
        <h1 className={styles.title}>Mivo</h1>
        <p className={styles.hint}>Open a folder to begin</p>
        <button type="button" className={styles.openButton} data-testid="open-folder-button" onClick={onOpenFolder}>
          Open Folder
        </button>
        {recent.length > 0 && (
          <section className={styles.recent} aria-label="Recent">
            <h2 className={styles.recentTitle}>Recent</h2>
            <ul className={styles.recentList} data-testid="recent-workspaces">
              {recent.map((item) => {
                const name = baseName(item.path) || item.path;
                return (
                  <li key={item.path} className={styles.recentRow}>
                    <button
                      type="button"
                      className={styles.recentOpen}
                      data-testid="recent-workspace-item"
                      title={item.path}
                      onClick={() => onOpenRecentWorkspace(item.path)}
                    >
                      <span className={styles.recentName}>{name}</span>
                    </button>
                    <button
                      type="button"
                      className={styles.recentRemove}
                      aria-label={`Remove ${name} from recent`}
                      title="Remove from recent"
                      onClick={() => onRemoveRecentWorkspace(item.path)}
                    >
                      ×
                    </button>
                  </li>
                );
              })}
            </ul>
          </section>
        )}
      </div>
    </div>
  );
}
