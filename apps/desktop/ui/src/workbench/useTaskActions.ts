// Ticking, moving and adding tasks, the task views, and reading the tasks once shown.

import { useCallback, useEffect, useMemo, useRef } from 'react';
import * as commands from '../commands';
import type { CenterView, InspectorMode } from '../shared/types';
import type { WorkspaceStore } from '../store/workspaceStore';
import { TaskRewrites } from '../tasks/logic';
import { addTask, updateTaskState as rewriteTask, type TaskOperationsContext } from '../tasks/operations';
import type { TaskItem, TaskLane } from '../types';
import type { Latest } from './latest';

export interface TaskActionsDeps {
  storeInstance: WorkspaceStore;
  latest: Latest;
  workspacePath: string | null;
  tasksLoaded: boolean;
  centerView: CenterView;
  isInspectorOpen: boolean;
  inspectorMode: InspectorMode;
  loadTasks: () => Promise<void>;
  refreshWorkspaceSymbols: () => Promise<void>;
  loadActiveSymbols: (path: string | null) => Promise<void>;
  reloadAfterTreeChange: () => Promise<void>;
  setInspectorMode: (mode: InspectorMode) => void;
  setInspectorOpen: (open: boolean) => void;
  setCenterView: (view: CenterView) => void;
}

export function useTaskActions({
  storeInstance,
  latest,
  workspacePath,
  tasksLoaded,
  centerView,
  isInspectorOpen,
  inspectorMode,
  loadTasks,
  refreshWorkspaceSymbols,
  loadActiveSymbols,
  reloadAfterTreeChange,
  setInspectorMode,
  setInspectorOpen,
  setCenterView,
}: TaskActionsDeps) {
  const rewrites = useMemo(() => new TaskRewrites(), []);
  const taskContext = useMemo<TaskOperationsContext>(
    () => ({
      updateTask: commands.updateTask,
      rewrites,
      readFile: commands.readFile,
      writeFile: commands.writeFile,
      workspacePath: () => latest.current.workspacePath,
      activePath: () => latest.current.activePath,
      isTabClean: (path) => storeInstance.getState().tabs.some((tab) => tab.path === path && !tab.isDirty),
      tasks: () => latest.current.tasks,
      tasksLoaded: () => latest.current.tasksLoaded,
      workspaceSymbolsLoaded: () => latest.current.workspaceSymbolsLoaded,
      applyFileUpdates: (updates) => storeInstance.applyFileUpdates(updates),
      takeTaskRewrite: storeInstance.takeTaskRewrite,
      reloadTasks: loadTasks,
      reloadWorkspaceSymbols: refreshWorkspaceSymbols,
      reloadActiveSymbols: loadActiveSymbols,
      refreshFileTree: reloadAfterTreeChange,
    }),
    [storeInstance, latest, rewrites, loadTasks, refreshWorkspaceSymbols, loadActiveSymbols, reloadAfterTreeChange],
  );
  const updateTaskState = useCallback(
    (task: TaskItem, checked: boolean, lane: TaskLane) => rewriteTask(taskContext, task, checked, lane),
    [taskContext],
  );
  const handleAddTask = useCallback((text: string) => addTask(taskContext, text), [taskContext]);
  const openTaskView = useCallback(
    (view: 'task-list' | 'task-board') => {
      setInspectorMode('tasks');
      setInspectorOpen(true);
      setCenterView(view);
    },
    [setInspectorMode, setInspectorOpen, setCenterView],
  );
  const openTaskListView = useCallback(() => openTaskView('task-list'), [openTaskView]);
  const openTaskBoardView = useCallback(() => openTaskView('task-board'), [openTaskView]);

  // The tasks are read once something shows them.
  const tasksWanted =
    centerView === 'task-list' || centerView === 'task-board' || (isInspectorOpen && inspectorMode === 'tasks');
  const tasksLoading = useRef(false);
  useEffect(() => {
    if (!tasksWanted || tasksLoaded || !workspacePath || tasksLoading.current) return;
    tasksLoading.current = true;
    void loadTasks().finally(() => {
      tasksLoading.current = false;
    });
  }, [tasksWanted, tasksLoaded, workspacePath, loadTasks]);

  return { updateTaskState, handleAddTask, openTaskListView, openTaskBoardView };
}
