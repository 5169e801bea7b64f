import { useEffect } from 'react';
import { getLspCompletions, getLspHover } from '../commands';
import { EditorArea } from '../editor/EditorArea';
import { SettingsView } from '../settings/SettingsView';
import { StatusBar } from '../settings/StatusBar';
import { FileTreeSidebar } from '../sidebar/FileTreeSidebar';
import type { TextPosition } from '../types';
import styles from './AppShell.module.css';
import { Overlays } from './Overlays';
import { useWorkbench } from './useWorkbench';

/** The window: workspace row (tree, centre, inspector dock), status bar and overlays. */
export function AppShell() {
  const wb = useWorkbench();
  const { store } = wb;
  const { setEditorContextMenu, setSidebarContextMenu } = wb;

  // A pointer press outside a menu or dialog closes both context menus; menus
  // and dialogs stop their own presses.
  useEffect(() => {
    const close = () => {
      setEditorContextMenu(null);
      setSidebarContextMenu(null);
    };
    window.addEventListener('pointerdown', close);
    return () => window.removeEventListener('pointerdown', close);
  }, [setEditorContextMenu, setSidebarContextMenu]);

  const showBottomPanel = wb.bottomPanelMode !== null && wb.availableBottomModes.includes(wb.bottomPanelMode);

  const centre = () => {
    switch (wb.centerView) {
      case 'settings':
        return (
          <SettingsView
            appSettings={wb.appSettings}
            workspaceSettings={wb.workspaceSettings}
            applyAppTheme={wb.applyAppTheme}
            applyWorkspaceSettings={wb.applyWorkspaceSettings}
          />
        );
      // The task views arrive with their own issue; the editor stands in.
      default:
        return (
          <EditorArea
            workspacePath={wb.workspacePath}
            tabs={store.tabs}
            activeTab={store.activeTab}
            previewMode={wb.previewMode}
            theme={wb.resolvedTheme}
            editorAppearanceKey={wb.editorAppearanceKey}
            currentSymbolPath={wb.currentSymbolPath}
            recentWorkspaces={wb.recentWorkspaces}
            diagnostics={wb.activeDiagnostics}
            onTabClick={(path: string) => {
              wb.setCenterView('editor');
              store.setActiveTab(path);
            }}
            onTabClose={store.closeTab}
            onContentChange={store.setContent}
            onSave={wb.handleSave}
            onScrollChange={store.setScrollPosition}
            getScrollTop={(path: string) => store.instance.getState().scrollPositions.get(path) ?? 0}
            onCursorChange={wb.setCursorPosition}
            onSymbolNavigate={wb.handleSymbolNavigate}
            onRequestHover={(path: string, position: TextPosition) => getLspHover({ path, position })}
            onRequestCompletion={(path: string, position: TextPosition) => getLspCompletions({ path, position })}
            onRequestDefinition={wb.handleRequestDefinition}
            onRequestReferences={wb.handleRequestReferences}
            onRequestRename={wb.handleRequestRename}
            onRenameStart={wb.handleRenameStart}
            onContextMenu={wb.setEditorContextMenu}
            navigationTarget={wb.navigationTarget}
            onNavigationHandled={wb.onNavigationHandled}
            triggerSearch={wb.triggerSearch}
            triggerReplace={wb.triggerReplace}
            onSearchHandled={() => wb.setTriggerSearch(false)}
            onReplaceHandled={() => wb.setTriggerReplace(false)}
            onPreviewModeChange={wb.setPreviewMode}
            onOpenFolder={wb.handleOpenFolder}
            onOpenRecentWorkspace={wb.handleOpenWorkspace}
            onRemoveRecentWorkspace={wb.handleRemoveRecentWorkspace}
          />
        );
    }
  };

  return (
    <div className={styles.shell}>
      <div className={styles.main} ref={wb.mainAreaRef}>
        <div className={styles.workspaceRow}>
          {wb.workspacePath !== null && (
            <FileTreeSidebar
              fileTree={store.fileTree}
              activePath={wb.activePath}
              workspacePath={wb.workspacePath}
              showHiddenFiles={wb.showHiddenFiles}
              fileInputState={wb.fileInputState}
              noteFiles={wb.noteFiles}
              workspaceFilesLoaded={wb.workspaceFilesLoaded}
              activeSymbols={wb.activeSymbols}
              currentSymbolKey={wb.currentSymbolKey}
              onOpenFile={(path) => {
                wb.setCenterView('editor');
                store.openFile(path);
              }}
              onContextMenu={wb.setSidebarContextMenu}
              onCreateFile={wb.handleCreateFile}
              onCreateDirectory={wb.handleCreateDirectory}
              onSubmitFileInput={wb.submitFileInput}
              onCancelFileInput={wb.hideFileInput}
              moveWorkspaceEntry={wb.moveWorkspaceEntry}
              ensureWorkspaceFilesLoaded={wb.ensureWorkspaceFilesLoaded}
              onSymbolNavigate={wb.handleSymbolNavigate}
            />
          )}
          <div className={styles.centre}>{centre()}</div>
          {wb.showInspectorChrome && (
            <div className={styles.inspectorDock}>
              {(['tasks', 'diagrams'] as const).map((mode) => (
                <button
                  key={mode}
                  type="button"
                  className={`${styles.dockButton} ${wb.isInspectorOpen && wb.inspectorMode === mode ? styles.dockActive : ''}`}
                  aria-pressed={wb.isInspectorOpen}
                  onClick={() => wb.toggleInspectorMode(mode)}
                >
                  <span className={styles.dockLabel}>{mode === 'tasks' ? 'Tasks' : 'Diagrams'}</span>
                </button>
              ))}
            </div>
          )}
          {/* The inspector panel arrives with the task views. */}
        </div>
        {showBottomPanel && (
          <div className={styles.bottomPanel} style={{ height: Math.max(160, wb.panelHeight) }}>
            <div
              className={styles.resizeHandle}
              role="separator"
              aria-orientation="horizontal"
              aria-label="Resize bottom panel"
              onPointerDown={wb.handlePanelResizeStart}
            />
          </div>
        )}
      </div>
      <StatusBar
        workspacePath={wb.workspacePath}
        activePath={wb.activePath}
        statuses={wb.lspSnapshot.statuses ?? []}
        lspStatusMessage={wb.lspStatusMessage}
        terminalCount={0}
        terminalSummary={null}
        activeTerminalTitle={null}
        terminalPanelShown={wb.bottomPanelMode === 'terminal' && showBottomPanel}
        onToggleTerminalPanel={wb.toggleTerminalPanel}
      />
      <Overlays wb={wb} />
    </div>
  );
}
