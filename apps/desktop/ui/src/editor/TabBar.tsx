import { useEffect, useRef, type KeyboardEvent, type WheelEvent } from 'react';
import { baseName } from '../paths';
import type { PreviewMode } from '../shared/types';
import { PREVIEW_MODE_LABEL, nextPreviewMode, type EditorTab } from './surface';
import styles from './EditorArea.module.css';

export interface TabBarProps {
  tabs: readonly EditorTab[];
  activeTab: string | null;
  /** The preview button's mode, or null when the active file has none. */
  previewMode: PreviewMode | null;
  onTabClick(path: string): void;
  onTabClose(path: string): void;
  onPreviewModeChange(mode: PreviewMode): void;
  /** Set for a diagram file: exports its current text as SVG. */
  onExportSvg?(): void;
}

export function TabBar({
  tabs,
  activeTab,
  previewMode,
  onTabClick,
  onTabClose,
  onPreviewModeChange,
  onExportSvg,
}: TabBarProps) {
  const focusable = tabs.some((tab) => tab.path === activeTab) ? activeTab : (tabs[0]?.path ?? null);
  const listRef = useRef<HTMLDivElement>(null);

  // The active tab is always in view, however it became active.
  useEffect(() => {
    const list = listRef.current;
    if (!list || activeTab === null) return;
    const tab = Array.from(list.querySelectorAll<HTMLElement>('[data-tab-path]')).find(
      (el) => el.dataset.tabPath === activeTab,
    );
    if (!tab) return;
    const shown = list.getBoundingClientRect();
    const box = tab.getBoundingClientRect();
    if (box.left < shown.left) list.scrollLeft -= shown.left - box.left;
    else if (box.right > shown.right) list.scrollLeft += Math.min(box.right - shown.right, box.left - shown.left);
  }, [activeTab, tabs]);

  // A vertical wheel scrolls the strip sideways.
  const onWheel = (event: WheelEvent<HTMLDivElement>) => {
    if (Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
    event.currentTarget.scrollLeft += event.deltaY;
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>, path: string) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      onTabClick(path);
      return;
    }
    if (event.key !== 'ArrowRight' && event.key !== 'ArrowLeft') return;
    event.preventDefault();
    const list = event.currentTarget.parentElement;
    if (!list) return;
    const all = Array.from(list.querySelectorAll<HTMLElement>('[data-tab-path]'));
    const index = all.findIndex((el) => el.dataset.tabPath === path);
    if (index < 0 || all.length === 0) return;
    const step = event.key === 'ArrowRight' ? 1 : -1;
    const next = all[(index + step + all.length) % all.length];
    next.focus();
    const nextPath = next.dataset.tabPath;
    if (nextPath !== undefined) onTabClick(nextPath);
  };

  return (
    <div className={styles.tabBar}>
      <div className={styles.tabList} role="tablist" aria-label="Open files" ref={listRef} onWheel={onWheel}>
        {tabs.map((tab) => {
          const name = baseName(tab.path);
          const active = tab.path === activeTab;
          return (
            <div
              key={tab.path}
              role="tab"
              aria-selected={active}
              tabIndex={tab.path === focusable ? 0 : -1}
              data-tab-path={tab.path}
              title={tab.path}
              className={active ? `${styles.tab} ${styles.tabActive}` : styles.tab}
              onClick={() => onTabClick(tab.path)}
              onMouseDown={(event) => {
                // A middle press closes the tab, as its close button does (and starts no autoscroll).
                if (event.button !== 1) return;
                event.preventDefault();
                onTabClose(tab.path);
              }}
              onKeyDown={(event) => onKeyDown(event, tab.path)}
            >
              {tab.isDirty && <span className={styles.dirtyDot} aria-label="Unsaved changes" />}
              <span className={styles.tabName}>{name}</span>
              <button
                type="button"
                className={styles.tabClose}
                tabIndex={-1}
                aria-label={`Close ${name}`}
                onClick={(event) => {
                  event.stopPropagation();
                  onTabClose(tab.path);
                }}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      {previewMode !== null && (
        <div className={styles.tabActions}>
          <button
            type="button"
            className={styles.previewButton}
            data-testid="preview-mode-button"
            onClick={() => onPreviewModeChange(nextPreviewMode(previewMode))}
          >
            {PREVIEW_MODE_LABEL[previewMode]}
          </button>
          {onExportSvg && (
            <button type="button" className={styles.previewButton} data-testid="export-svg-button" onClick={onExportSvg}>
              Export SVG
            </button>
          )}
        </div>
      )}
    </div>
  );
}
