// The values the controller's callbacks read at call time: the latest render's, set once per
// render by the controller (and moved on early where an operation knows the next render's).

import type { MutableRefObject } from 'react';
import type { PanelCounts } from '../terminal/panel';
import type { RecentItem, TaskItem } from '../types';
import type {
  BottomPanelMode,
  DeleteConfirmState,
  FileInputState,
  FileRenameState,
  RenameState,
} from '../shared/types';

export interface LatestValues {
  workspacePath: string | null;
  showHiddenFiles: boolean;
  activePath: string | null;
  workspaceFilesLoaded: boolean;
  workspaceSymbolsLoaded: boolean;
  workspaceDiagramsLoaded: boolean;
  tasks: TaskItem[];
  tasksLoaded: boolean;
  paletteOpen: boolean;
  renameState: RenameState | null;
  fileInputState: FileInputState | null;
  fileRenameState: FileRenameState | null;
  deleteConfirmState: DeleteConfirmState | null;
  recentWorkspaces: RecentItem[];
  bottomPanelMode: BottomPanelMode | null;
  panelCounts: PanelCounts;
}

export type Latest = MutableRefObject<LatestValues>;
