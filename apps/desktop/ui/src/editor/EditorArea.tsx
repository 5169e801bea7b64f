import { Suspense, lazy, useCallback, useEffect, useMemo, useRef } from 'react';
import type {
  DocumentSymbol,
  LspCompletionList,
  LspDiagnostic,
  LspHover,
  LspPrepareRename,
  RecentItem,
  TextPosition,
  TextRange,
} from '../types';
import type { EditorPlace, LazyText, NavigationTarget, PreviewMode, ResolvedTheme } from '../shared/types';
import { ImageViewer } from '../viewers/ImageViewer';
import { FileInfoCard } from '../viewers/FileInfoCard';
import { Breadcrumb } from './Breadcrumb';
import type { CodeEditorHandle, EditorContextMenuRequest } from './CodeEditor';
import { CodeEditor, preloadCodeEditorWhenIdle } from './LazyCodeEditor';
import { EditorCoupling, type CouplingCallbacks } from './coupling';
import { PREVIEWS_AVAILABLE, renderPreview } from './previews';
import { TabBar } from './TabBar';
import { WelcomeScreen } from './WelcomeScreen';
import { canSave, previewKind, showsEditor, surfaceFor, svgExportName, type EditorTab } from './surface';
import { exportDiagramSvg } from '../preview/mermaidRenderer';
import { previewRegion } from '../preview/previewRegion';
import { PENDING_ATTRIBUTE } from '../shared/focusReturn';
import styles from './EditorArea.module.css';

const PdfView = lazy(() => import('../viewers/PdfView'));

export interface EditorAreaProps {
  workspacePath: string | null;
  tabs: readonly EditorTab[];
  activeTab: string | null;
  previewMode: PreviewMode;
  /** The resolved theme. */
  theme: ResolvedTheme;
  /** Theme and editor font size; a change rebuilds the code editor. */
  editorAppearanceKey: string;
  currentSymbolPath: readonly DocumentSymbol[];
  recentWorkspaces: readonly RecentItem[];
  /** The active file's language-server diagnostics. */
  diagnostics: readonly LspDiagnostic[];

  onTabClick(path: string): void;
  onTabClose(path: string): void;
  onContentChange(path: string, text: LazyText, final: boolean): void;
  onSave(path: string, content: string): unknown;
  onScrollChange(path: string, top: number): void;
  getScrollTop(path: string): number;
  /** Where a file's editor stood (carets and view) as it stopped being shown, and where it
   * stood when last shown (null when not known): it comes back there. */
  onPlaceChange(path: string, place: EditorPlace): void;
  getPlace(path: string): EditorPlace | null;
  onCursorChange(position: TextPosition | null): void;
  onSymbolNavigate(symbol: DocumentSymbol): void;

  onRequestHover?(path: string, position: TextPosition): Promise<LspHover | null | undefined>;
  onRequestCompletion?(path: string, position: TextPosition): Promise<LspCompletionList | null | undefined>;
  onRequestDefinition?(path: string, position: TextPosition): unknown;
  onRequestReferences?(path: string, position: TextPosition): unknown;
  onRequestRename?(path: string, position: TextPosition): Promise<LspPrepareRename | null | undefined>;
  onRenameStart?(path: string, position: TextPosition, prepared: { placeholder: string; range: TextRange }): void;
  onContextMenu?(menu: EditorContextMenuRequest): void;

  navigationTarget: NavigationTarget | null;
  onNavigationHandled(): void;
  triggerSearch: boolean;
  triggerReplace: boolean;
  onSearchHandled(): void;
  onReplaceHandled(): void;
  onPreviewModeChange(mode: PreviewMode): void;

  onOpenFolder(): void;
  onOpenRecentWorkspace(path: string): void;
  onRemoveRecentWorkspace(path: string): void;
  /** Opens a workspace file that a link in a preview points to. */
  onOpenLink?(path: string): void;
}

const NO_SYMBOLS: readonly DocumentSymbol[] = [];
const PENDING = { [PENDING_ATTRIBUTE]: '' };

/** Exports the editor's current text of a diagram file as an SVG file. */
function exportActiveDiagram(path: string, code: string, theme: ResolvedTheme) {
  exportDiagramSvg({ code, theme, fileName: svgExportName(path) }).catch((failure) =>
    console.error('Failed to export diagram:', failure),
  );
}

/** The centre of the window: tabs, breadcrumb and the active file's viewer. */
export function EditorArea(props: EditorAreaProps) {
  const { tabs, activeTab, previewMode, theme, workspacePath } = props;
  const tab = useMemo(() => tabs.find((t) => t.path === activeTab) ?? null, [tabs, activeTab]);
  const surface = surfaceFor(activeTab, tab, previewMode, PREVIEWS_AVAILABLE);
  const editorShown = showsEditor(surface);

  const propsRef = useRef(props);
  propsRef.current = props;

  // The path the editor being rendered belongs to; read when it attaches.
  const editorPathRef = useRef<string | null>(null);
  editorPathRef.current = editorShown ? activeTab : null;

  const coupling = useMemo(
    () =>
      new EditorCoupling((): CouplingCallbacks => {
        const p = propsRef.current;
        return {
          getScrollTop: p.getScrollTop,
          onScrollChange: p.onScrollChange,
          getPlace: p.getPlace,
          onPlaceChange: p.onPlaceChange,
          onCursorChange: p.onCursorChange,
          onNavigationHandled: p.onNavigationHandled,
          onSearchHandled: p.onSearchHandled,
          onReplaceHandled: p.onReplaceHandled,
        };
      }),
    [],
  );
  useEffect(() => () => coupling.dispose(), [coupling]);

  // Fetch the editor before the first file is opened, without holding up the first paint.
  useEffect(() => preloadCodeEditorWhenIdle(), []);

  const editorRef = useCallback(
    (handle: CodeEditorHandle | null) => {
      if (handle) {
        const path = editorPathRef.current;
        if (path !== null) coupling.attach(handle, path);
      } else {
        coupling.detach();
      }
    },
    [coupling],
  );

  useEffect(() => {
    coupling.setNavigationTarget(props.navigationTarget);
  }, [coupling, props.navigationTarget]);

  useEffect(() => {
    coupling.setTriggers(props.triggerSearch, props.triggerReplace);
  }, [coupling, props.triggerSearch, props.triggerReplace]);

  // With no editor on screen there is no cursor.
  useEffect(() => {
    if (!editorShown) propsRef.current.onCursorChange(null);
  }, [editorShown]);

  const editorCallbacks = useMemo(() => {
    const latest = () => propsRef.current;
    return {
      onContentChange: (path: string, text: LazyText, final: boolean) => latest().onContentChange(path, text, final),
      onSave: (path: string, text: string) => {
        // A tab whose read failed holds no real text: never write it over the file.
        if (!canSave(latest().tabs.find((t) => t.path === path))) return;
        Promise.resolve(latest().onSave(path, text)).catch((failure) => console.error('Failed to save file:', failure));
      },
    };
  }, []);

  const renderEditor = (path: string, content: string) => (
    <CodeEditor
      key={`${path}:${props.editorAppearanceKey}`}
      ref={editorRef}
      path={path}
      content={content}
      diagnostics={props.diagnostics}
      theme={theme}
      onContentChange={(text, final) => editorCallbacks.onContentChange(path, text, final)}
      onSave={(text) => editorCallbacks.onSave(path, text)}
      onCursorChange={(position) => propsRef.current.onCursorChange(position)}
      onRequestHover={
        props.onRequestHover ? (query) => props.onRequestHover!(query.path, query.position) : undefined
      }
      onRequestCompletion={
        props.onRequestCompletion ? (query) => props.onRequestCompletion!(query.path, query.position) : undefined
      }
      onRequestDefinition={
        props.onRequestDefinition ? (query) => void props.onRequestDefinition!(query.path, query.position) : undefined
      }
      onRequestReferences={
        props.onRequestReferences ? (query) => void props.onRequestReferences!(query.path, query.position) : undefined
      }
      onRequestRename={
        props.onRequestRename ? (query) => props.onRequestRename!(query.path, query.position) : undefined
      }
      onRenameStart={
        props.onRenameStart
          ? (start) => props.onRenameStart!(start.path, start.position, { placeholder: start.placeholder, range: start.range })
          : undefined
      }
      onContextMenu={props.onContextMenu}
    />
  );

  const renderSurface = () => {
    const path = activeTab;
    if (surface.kind === 'welcome' || path === null) {
      return (
        <WelcomeScreen
          recentWorkspaces={props.recentWorkspaces}
          onOpenFolder={props.onOpenFolder}
          onOpenRecentWorkspace={props.onOpenRecentWorkspace}
          onRemoveRecentWorkspace={props.onRemoveRecentWorkspace}
        />
      );
    }
    const content = tab?.content ?? '';
    switch (surface.kind) {
      case 'image':
        return <ImageViewer path={path} />;
      case 'pdf':
        return (
          <Suspense fallback={<div className={styles.placeholder} {...PENDING}>Loading preview…</div>}>
            <PdfView path={path} />
          </Suspense>
        );
      case 'info':
        return <FileInfoCard path={path} />;
      case 'loading':
        return (
          <div className={styles.placeholder} {...PENDING}>
            Loading…
          </div>
        );
      case 'load-error':
        return (
          <div className={styles.loadError} role="alert" data-testid="file-load-error">
            <div className={styles.loadErrorTitle}>This file could not be read</div>
            <div className={styles.loadErrorMessage}>{surface.message}</div>
          </div>
        );
      case 'preview':
        return (
          // A diagram scrolls here; a markdown preview is its own scroll region.
          <div
            className={styles.previewFull}
            {...(surface.preview === 'diagram' ? previewRegion(path) : {})}
          >
            {renderPreview({ kind: surface.preview, path, content, theme, compact: false, workspacePath, onOpenFile: props.onOpenLink })}
          </div>
        );
      case 'split':
        return (
          <div className={styles.split}>
            <div className={styles.splitEditor}>{renderEditor(path, content)}</div>
            <div className={styles.splitPreview}>
              {renderPreview({
                kind: surface.preview,
                path,
                content,
                theme,
                compact: true,
                workspacePath,
                onOpenFile: props.onOpenLink,
              })}
            </div>
          </div>
        );
      case 'editor':
        return renderEditor(path, content);
    }
  };

  const hasPreviewButton =
    PREVIEWS_AVAILABLE &&
    activeTab !== null &&
    previewKind(activeTab) !== null &&
    tab !== null &&
    tab.content !== null &&
    typeof tab.loadError !== 'string';

  return (
    <div className={styles.area} data-testid="editor-area">
      {tabs.length > 0 && (
        <TabBar
          tabs={tabs}
          activeTab={activeTab}
          previewMode={hasPreviewButton ? previewMode : null}
          onTabClick={props.onTabClick}
          onTabClose={props.onTabClose}
          onPreviewModeChange={props.onPreviewModeChange}
          onExportSvg={
            hasPreviewButton && previewKind(activeTab!) === 'diagram'
              ? () => exportActiveDiagram(activeTab!, tab?.content ?? '', theme)
              : undefined
          }
        />
      )}
      {activeTab !== null && (
        <Breadcrumb
          path={activeTab}
          workspacePath={workspacePath}
          symbols={editorShown ? props.currentSymbolPath : NO_SYMBOLS}
          onSymbolNavigate={props.onSymbolNavigate}
        />
      )}
      <div className={styles.surface}>{renderSurface()}</div>
    </div>
  );
}
