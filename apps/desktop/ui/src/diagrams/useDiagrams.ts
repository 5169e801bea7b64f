// The workbench's diagram discovery and authoring: the three diagram lists
// of the inspector, the workspace scan, and new diagrams from a template.

import { useCallback, useEffect, useMemo, useRef } from 'react';
import { requestFocus } from '../shared/focusReturn';
import { inspectorOverlays } from '../shared/inspectorLayout';
import * as commands from '../commands';
import type { WorkspaceStore } from '../store/workspaceStore';
import type { FileEntry, RecentItem, SearchMatch } from '../types';
import type { CenterView, InspectorMode, PreviewMode } from '../shared/types';
import {
  DIAGRAM_TEMPLATES,
  MERMAID_FENCE_QUERY,
  buildWorkspaceDiagrams,
  currentFileDiagrams as currentDiagramsOf,
  diagramFolder,
  newDiagramPath,
  recentDiagrams as recentDiagramsOf,
  type DiagramTemplateKind,
  type WorkspaceDiagram,
} from './blocks';

export interface DiagramSources {
  storeInstance: Pick<WorkspaceStore, 'openFile' | 'refreshFileTree'> & {
    getState(): { fileTree: FileEntry[] };
  };
  workspacePath: string | null;
  showHiddenFiles: boolean;
  activePath: string | null;
  activeContent: string | null | undefined;
  workspaceFiles: string[];
  workspaceFilesLoaded: boolean;
  recentFiles: RecentItem[];
  workspaceDiagrams: WorkspaceDiagram[];
  workspaceDiagramsLoaded: boolean;
  isInspectorOpen: boolean;
  inspectorMode: InspectorMode;
  setWorkspaceDiagrams(list: WorkspaceDiagram[]): void;
  setWorkspaceDiagramsLoaded(loaded: boolean): void;
  setInspectorMode(mode: InspectorMode): void;
  setInspectorOpen(open: boolean): void;
  setCenterView(view: CenterView): void;
  /** Opens a file in a tab with the given preview mode. */
  openFileInMode(path: string, mode: PreviewMode): void;
  loadWorkspaceFiles(): Promise<string[]>;
  loadRecentFiles(): Promise<void>;
}

export function useDiagrams(sources: DiagramSources) {
  const latest = useRef(sources);
  latest.current = sources;

  /** Reads the workspace's diagram list; the last scan to finish wins. */
  const scanWorkspaceDiagrams = useCallback(async () => {
    const root = latest.current.workspacePath;
    if (!root) {
      latest.current.setWorkspaceDiagrams([]);
      latest.current.setWorkspaceDiagramsLoaded(false);
      return;
    }
    const files = latest.current.workspaceFilesLoaded
      ? latest.current.workspaceFiles
      : await latest.current.loadWorkspaceFiles();
    let matches: SearchMatch[] = [];
    try {
      matches = (await commands.searchWorkspace(MERMAID_FENCE_QUERY))?.matches ?? [];
    } catch {
      matches = []; // a failed search counts as no matches
    }
    // A scan begun for another workspace must not fill this one's list.
    if (latest.current.workspacePath !== root) return;
    latest.current.setWorkspaceDiagrams(buildWorkspaceDiagrams(root, files, matches, latest.current.showHiddenFiles));
    latest.current.setWorkspaceDiagramsLoaded(true);
  }, []);

  /** Scans again when the list is loaded (after saves, moves, creations). */
  const refreshWorkspaceDiagrams = useCallback(() => {
    if (latest.current.workspaceDiagramsLoaded) void scanWorkspaceDiagrams();
  }, [scanWorkspaceDiagrams]);

  const { isInspectorOpen, inspectorMode, workspacePath, workspaceDiagramsLoaded } = sources;
  useEffect(() => {
    if (isInspectorOpen && inspectorMode === 'diagrams' && workspacePath && !workspaceDiagramsLoaded) {
      void scanWorkspaceDiagrams();
    }
  }, [isInspectorOpen, inspectorMode, workspacePath, workspaceDiagramsLoaded, scanWorkspaceDiagrams]);

  const openDiagramsInspector = useCallback(() => {
    latest.current.setInspectorMode('diagrams');
    latest.current.setInspectorOpen(true);
  }, []);

  const createDiagram = useCallback(
    async (kind: DiagramTemplateKind): Promise<boolean> => {
      const s = latest.current;
      const root = s.workspacePath;
      if (!root) return false;
      try {
        const files = s.workspaceFilesLoaded ? s.workspaceFiles : await s.loadWorkspaceFiles();
        const path = newDiagramPath(diagramFolder(root, s.storeInstance.getState().fileTree), kind, files);
        await commands.createFile(path);
        await commands.writeFile(path, DIAGRAM_TEMPLATES[kind]);
        await s.storeInstance.refreshFileTree();
        await s.loadWorkspaceFiles();
        s.setCenterView('editor');
        s.openFileInMode(path, 'split');
        // The inspector shows the new diagram among the others, but where it would lie over
        // the editor it would hide the diagram's preview: there it closes instead.
        if (inspectorOverlays()) latest.current.setInspectorOpen(false);
        else openDiagramsInspector();
        void s.loadRecentFiles();
        refreshWorkspaceDiagrams();
        return true;
      } catch (failure) {
        console.error('Failed to create diagram:', failure);
        return false;
      }
    },
    [openDiagramsInspector, refreshWorkspaceDiagrams],
  );

  const createDiagramFromTemplate = useCallback(
    (kind: DiagramTemplateKind) => {
      const created = createDiagram(kind);
      // The new file's editor takes the focus, as a new file's does, unless the person put it
      // somewhere else meanwhile.
      requestFocus('centre', created);
      return created;
    },
    [createDiagram],
  );

  const currentFileDiagrams = useMemo(
    () => currentDiagramsOf(sources.activePath, sources.activeContent),
    [sources.activePath, sources.activeContent],
  );
  const recentDiagrams = useMemo(
    () => recentDiagramsOf(sources.recentFiles, sources.workspaceDiagrams),
    [sources.recentFiles, sources.workspaceDiagrams],
  );

  return {
    currentFileDiagrams,
    recentDiagrams,
    scanWorkspaceDiagrams,
    refreshWorkspaceDiagrams,
    openDiagramsInspector,
    createDiagramFromTemplate,
  };
}
