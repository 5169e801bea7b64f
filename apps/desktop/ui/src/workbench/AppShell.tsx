import { Suspense, useEffect } from 'react';
import { getLspCompletions, getLspHover } from '../commands';
import editorStyles from '../editor/EditorArea.module.css';
import { preloadCodeEditorWhenIdle } from '../editor/LazyCodeEditor';
import { WelcomeScreen } from '../editor/WelcomeScreen';
import { StatusBar } from '../settings/StatusBar';
import { BOTTOM_PANEL_ATTRIBUTE, CENTRE_ATTRIBUTE, LAYER_ATTRIBUTE, PENDING_ATTRIBUTE } from '../shared/focusReturn';
import { INSPECTOR_ATTRIBUTE, WORKSPACE_ROW_ATTRIBUTE } from '../shared/inspectorLayout';
import { toggleChange } from '../tasks/logic';
import type { TextPosition } from '../types';
import styles from './AppShell.module.css';
import { deferredView, preloadDeferredViewsAfterPaint } from './deferred';
import { Overlays } from './Overlays';
import { useInspectorMakesWay } from './useInspectorMakesWay';
import { useWorkbench, type Workbench } from './useWorkbench';

// Only the welcome page is part of the first paint; the rest comes in chunks of its own.
const EditorArea = deferredView(() => import('../editor/EditorArea').then((m) => m.EditorArea));
const SettingsView = deferredView(() => import('../settings/SettingsView').then((m) => m.SettingsView));
const SearchPanel = deferredView(() => import('../search/SearchPanel').then((m) => m.SearchPanel));
const FileTreeSidebar = deferredView(() => import('../sidebar/FileTreeSidebar').then((m) => m.FileTreeSidebar));
const InspectorPanel = deferredView(() => import('../tasks/InspectorPanel').then((m) => m.InspectorPanel));
const TaskListView = deferredView(() => import('../tasks/TaskListView').then((m) => m.TaskListView));
const TaskBoardView = deferredView(() => import('../tasks/TaskBoardView').then((m) => m.default));
const BottomPanel = deferredView(() => import('../terminal/BottomPanel').then((m) => m.BottomPanel));

/** On a view's stand-in while its chunk loads: a focus sent to the centre waits for it. */
const PENDING = { [PENDING_ATTRIBUTE]: '' };

/** The editor area while no file is open: the welcome page, as the editor area shows it. */
function WelcomeArea({ wb }: { wb: Workbench }) {
  // The editor area clears the cursor when it shows no editor; here there is none either.
  const { setCursorPosition } = wb;
  useEffect(() => setCursorPosition(null), [setCursorPosition]);
  return (
    <div className={editorStyles.area} data-testid="editor-area">
      <div className={editorStyles.surface}>
        <WelcomeScreen
          recentWorkspaces={wb.recentWorkspaces}
          onOpenFolder={wb.handleOpenFolder}
          onOpenRecentWorkspace={wb.handleOpenWorkspace}
          onRemoveRecentWorkspace={wb.handleRemoveRecentWorkspace}
        />
      </div>
    </div>
  );
}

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

  // The views left out of the first paint, and then the code editor once the page is idle.
  useEffect(() => preloadDeferredViewsAfterPaint(), []);
  useEffect(() => preloadCodeEditorWhenIdle(), []);

  const { setInspectorOpen } = wb;
  useInspectorMakesWay({
    open: wb.showInspectorChrome && wb.isInspectorOpen,
    centre: `${wb.centerView}\n${wb.activePath ?? ''}`,
    close: () => setInspectorOpen(false),
  });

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
      case 'task-list':
        return (
          <TaskListView
            tasks={wb.tasks}
            workspacePath={wb.workspacePath}
            onNavigate={wb.openLocation}
            onToggleTask={(task, checked) => {
              const next = toggleChange(checked);
              return wb.updateTaskState(task, next.checked, next.lane);
            }}
            onOpenBoard={wb.openTaskBoardView}
            onAddTask={wb.handleAddTask}
          />
        );
      case 'task-board':
        return (
          <Suspense
            fallback={
              <div className={styles.loading} {...PENDING}>
                Loading board…
              </div>
            }
          >
            <TaskBoardView
              tasks={wb.tasks}
              workspacePath={wb.workspacePath}
              onNavigate={wb.openLocation}
              onMoveTask={(task, lane) => wb.updateTaskState(task, lane === 'done', lane)}
              onToggleTask={(task, checked) => {
                const next = toggleChange(checked);
                return wb.updateTaskState(task, next.checked, next.lane);
              }}
            />
          </Suspense>
        );
      default:
        if (store.activeTab === null && store.tabs.length === 0) return <WelcomeArea wb={wb} />;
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
            onTabClose={wb.requestCloseTab}
            onContentChange={store.noteEdit}
            onSave={wb.handleSave}
            onScrollChange={store.setScrollPosition}
            getScrollTop={(path: string) => store.instance.getState().scrollPositions.get(path) ?? 0}
            onPlaceChange={store.instance.keepEditorPlace}
            getPlace={store.instance.keptEditorPlace}
            onCursorChange={wb.setCursorPosition}
            onSymbolNavigate={wb.handleSymbolNavigate}
            onRequestHover={(path: string, position: TextPosition) => getLspHover({ path, position })}
            onRequestCompletion={async (path: string, position: TextPosition) => {
              await store.instance.syncSettled(path);
              return getLspCompletions({ path, position });
            }}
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
            onPreviewModeChange={wb.changePreviewMode}
            onOpenFolder={wb.handleOpenFolder}
            onOpenRecentWorkspace={wb.handleOpenWorkspace}
            onRemoveRecentWorkspace={wb.handleRemoveRecentWorkspace}
            onOpenLink={(path: string) => {
              wb.setCenterView('editor');
              store.openFile(path);
            }}
          />
        );
    }
  };

  return (
    <div className={styles.shell}>
      <div className={styles.main} ref={wb.mainAreaRef}>
        <div
          className={`${styles.workspaceRow} ${wb.showSearchPanel ? styles.withSearch : ''}`}
          {...{ [WORKSPACE_ROW_ATTRIBUTE]: '' }}
        >
          {wb.workspacePath !== null && (
            <Suspense fallback={null}>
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
                treeReveal={wb.treeReveal}
                treeMessage={wb.treeMessage}
              />
            </Suspense>
          )}
          {wb.showSearchPanel && (
            <Suspense fallback={null}>
              <SearchPanel
                workspacePath={wb.workspacePath}
                onOpenFile={wb.handleSearchFileOpen}
                onClose={() => wb.setShowSearchPanel(false)}
              />
            </Suspense>
          )}
          <div className={styles.centre} {...{ [CENTRE_ATTRIBUTE]: '' }}>
            <Suspense fallback={<div className={editorStyles.area} {...PENDING} />}>{centre()}</Suspense>
          </div>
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
          {wb.showInspectorChrome && wb.isInspectorOpen && (
            // Like the search panel, the focus visits the inspector and comes back from it.
            <div className={styles.inspectorSlot} {...{ [INSPECTOR_ATTRIBUTE]: '', [LAYER_ATTRIBUTE]: '' }}>
              <Suspense fallback={null}>
                <InspectorPanel
                  mode={wb.inspectorMode}
                  tasks={wb.tasks}
                  workspacePath={wb.workspacePath}
                  currentFileDiagrams={wb.currentFileDiagrams}
                  recentDiagrams={wb.recentDiagrams}
                  workspaceDiagrams={wb.workspaceDiagrams}
                  diagramsLoaded={wb.workspaceDiagramsLoaded}
                  onCreateDiagram={(kind) => void wb.createDiagramFromTemplate(kind)}
                  onClose={() => wb.setInspectorOpen(false)}
                  onTaskOpen={wb.openLocation}
                  onOpenTaskList={wb.openTaskListView}
                  onOpenTaskBoard={wb.openTaskBoardView}
                  onOpenDiagram={(path, line) => wb.openLocation(path, line, 0)}
                  onOpenCurrentFileDiagram={(line) => {
                    if (wb.activePath !== null) wb.openLocation(wb.activePath, line, 0);
                  }}
                />
              </Suspense>
            </div>
          )}
        </div>
        {showBottomPanel && (
          <div
            className={styles.bottomPanel}
            style={{ height: Math.max(160, wb.panelHeight) }}
            {...{ [BOTTOM_PANEL_ATTRIBUTE]: '' }}
          >
            <div
              className={styles.resizeHandle}
              role="separator"
              aria-orientation="horizontal"
              aria-label="Resize bottom panel"
              onPointerDown={wb.handlePanelResizeStart}
            />
            {wb.bottomPanelMode !== null && wb.workspacePath !== null && (
              <Suspense fallback={null}>
                <BottomPanel
                  mode={wb.bottomPanelMode}
                  availableModes={wb.availableBottomModes}
                  onModeChange={wb.setBottomPanelMode}
                  workspacePath={wb.workspacePath}
                  terminalTabs={wb.terminalTabs}
                  activeTerminalId={wb.activeTerminalId}
                  onSelectTerminal={wb.setActiveTerminalId}
                  onCloseTerminal={wb.closeTerminalTab}
                  onNewTerminal={() => wb.createTerminalTab()}
                  onRestartTerminal={wb.restartTerminalTab}
                  diagnostics={wb.lspSnapshot.diagnostics ?? []}
                  references={wb.references}
                  openLocation={wb.openLocation}
                />
              </Suspense>
            )}
          </div>
        )}
      </div>
      <StatusBar
        workspacePath={wb.workspacePath}
        activePath={wb.activePath}
        statuses={wb.lspSnapshot.statuses ?? []}
        lspStatusMessage={wb.lspStatusMessage}
        terminalCount={wb.terminalTabs.length}
        terminalSummary={wb.terminalStatusSummary}
        activeTerminalTitle={wb.activeTerminal?.title ?? null}
        terminalPanelShown={wb.bottomPanelMode === 'terminal' && showBottomPanel}
        onToggleTerminalPanel={wb.toggleTerminalPanel}
      />
      <Overlays wb={wb} />
    </div>
  );
}
