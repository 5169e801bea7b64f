import type { AppSettings, Theme, WorkspaceSettings } from '../types';
import { DEFAULT_FONT_SIZE } from '../shared/settings';
import { HOME_ATTRIBUTE, useFocusReturn } from '../shared/focusReturn';
import styles from './SettingsView.module.css';

interface Props {
  appSettings: AppSettings;
  workspaceSettings: WorkspaceSettings | null;
  applyAppTheme: (theme: Theme) => void;
  applyWorkspaceSettings: (partial: Partial<WorkspaceSettings>) => Promise<void>;
}

const THEMES: { value: Theme; label: string }[] = [
  { value: 'dark', label: 'Dark' },
  { value: 'light', label: 'Light' },
  { value: 'system', label: 'System' },
];

/** Theme, editor font size and hidden files. The controls show the stored
 * settings; a failed update leaves them as they were. */
export function SettingsView({ appSettings, workspaceSettings, applyAppTheme, applyWorkspaceSettings }: Props) {
  const fontSize = workspaceSettings?.font_size ?? DEFAULT_FONT_SIZE;
  const showHidden = workspaceSettings?.show_hidden_files ?? false;
  useFocusReturn();
  const update = (partial: Partial<WorkspaceSettings>) => {
    applyWorkspaceSettings(partial).catch(() => {});
  };

  return (
    <section className={styles.view} aria-label="Settings" tabIndex={-1} {...{ [HOME_ATTRIBUTE]: '' }}>
      <header className={styles.header}>
        <div className={styles.kicker}>Settings</div>
        <h1 className={styles.title}>Workspace And Appearance</h1>
        <p className={styles.hint}>Theme is app-scoped. Editor settings are stored in the workspace.</p>
      </header>

      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Theme</h2>
        <p className={styles.hint}>Stored in the platform app settings location.</p>
        <div className={styles.radios} role="radiogroup" aria-label="Theme mode">
          {THEMES.map(({ value, label }) => (
            <label key={value} className={`${styles.radio} ${appSettings.theme === value ? styles.checked : ''}`}>
              <input
                type="radio"
                name="theme-mode"
                value={value}
                checked={appSettings.theme === value}
                onChange={() => applyAppTheme(value)}
              />
              {label}
            </label>
          ))}
        </div>
      </section>

      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Editor Font Size</h2>
        <p className={styles.hint}>Saved in .mivo/workspace.json for this workspace.</p>
        <div className={styles.sliderRow}>
          <input
            type="range"
            min={12}
            max={18}
            step={1}
            value={fontSize}
            aria-label="Editor Font Size"
            onChange={(event) => {
              if (workspaceSettings) update({ font_size: Number(event.target.value) });
            }}
          />
          <span className={styles.value}>{fontSize}px</span>
        </div>
      </section>

      <section className={styles.section}>
        <h2 className={styles.sectionTitle}>Hidden Files</h2>
        <p className={styles.hint}>Show dotfiles in the file tree. .mivo stays hidden.</p>
        <label className={styles.check}>
          <input
            type="checkbox"
            checked={showHidden}
            onChange={(event) => {
              if (workspaceSettings) update({ show_hidden_files: event.target.checked });
            }}
          />
          Show hidden files in the workspace tree
        </label>
      </section>
    </section>
  );
}
