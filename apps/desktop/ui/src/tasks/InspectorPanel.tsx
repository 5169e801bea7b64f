import { useMemo, useState, type ReactNode } from 'react';
import { relativeToWorkspace } from '../paths';
import type { TaskItem } from '../types';
import { inspectorTasks, taskKey } from './logic';
import styles from './InspectorPanel.module.css';
import { useFocusReturn } from '../shared/focusReturn';

/** One file of the workspace holding Mermaid diagrams. */
export interface InspectorDiagram {
  path: string;
  title: string;
  meta: string;
  kind: string;
  count: number;
  line: number;
}

/** One diagram of the file in the editor. */
export interface InspectorFileDiagram {
  id: string;
  title: string;
  line: number;
  meta: string;
}

interface Props {
  mode: 'tasks' | 'diagrams';
  tasks: TaskItem[];
  workspacePath: string | null;
  currentFileDiagrams: readonly InspectorFileDiagram[];
  recentDiagrams: readonly InspectorDiagram[];
  workspaceDiagrams: readonly InspectorDiagram[];
  diagramsLoaded: boolean;
  onClose: () => void;
  onTaskOpen: (path: string, line: number, column: number) => void;
  onOpenTaskList: () => void;
  onOpenTaskBoard: () => void;
  onOpenDiagram: (path: string, line: number) => void;
  onOpenCurrentFileDiagram: (line: number) => void;
  onCreateDiagram: (kind: 'flowchart' | 'sequence') => void;
}

type SectionId =
  | 'tasks-in-progress-section'
  | 'tasks-todo-section'
  | 'diagrams-recent-section'
  | 'diagrams-current-section'
  | 'diagrams-workspace-section';

const INITIALLY_OPEN: Record<SectionId, boolean> = {
  'tasks-in-progress-section': true,
  'tasks-todo-section': false,
  'diagrams-recent-section': true,
  'diagrams-current-section': true,
  'diagrams-workspace-section': false,
};

/** The right-hand side panel: the next tasks, or the diagrams of the file and
 * the workspace. Section states live here and start afresh with the panel. */
export function InspectorPanel(props: Props) {
  const { mode, onClose } = props;
  const [open, setOpen] = useState(INITIALLY_OPEN);
  const toggle = (id: SectionId) => setOpen((state) => ({ ...state, [id]: !state[id] }));
  const title = mode === 'tasks' ? 'Tasks' : 'Diagrams';
  // Closed with the focus inside, the focus goes back to where it came from.
  useFocusReturn();

  return (
    <aside className={styles.panel} aria-label={`${title} inspector`} tabIndex={-1}>
      <header className={styles.header}>
        <h2 className={styles.title}>{title}</h2>
        <button type="button" className={styles.close} aria-label="Close inspector" onClick={onClose}>
          ×
        </button>
      </header>
      <div className={styles.body} aria-label={title} role="region">
        {mode === 'tasks' ? <TasksSide {...props} open={open} toggle={toggle} /> : <DiagramsSide {...props} open={open} toggle={toggle} />}
      </div>
    </aside>
  );
}

interface SideProps extends Props {
  open: Record<SectionId, boolean>;
  toggle: (id: SectionId) => void;
}

function TasksSide({ tasks, workspacePath, onTaskOpen, onOpenTaskList, onOpenTaskBoard, open, toggle }: SideProps) {
  const active = useMemo(() => inspectorTasks(tasks, 'in-progress'), [tasks]);
  const todo = useMemo(() => inspectorTasks(tasks, 'todo'), [tasks]);
  const rows = (items: TaskItem[]) =>
    items.map((task) => (
      <li key={taskKey(task)}>
        <button type="button" className={styles.row} onClick={() => onTaskOpen(task.path, task.line_number, 0)}>
          <span className={styles.rowTitle}>{task.text}</span>
          <span className={styles.rowMeta}>{relativeToWorkspace(task.path, workspacePath)}</span>
        </button>
      </li>
    ));
  return (
    <>
      <div className={styles.actions}>
        <button type="button" className={styles.action} onClick={onOpenTaskList}>
          List
        </button>
        <button type="button" className={styles.action} onClick={onOpenTaskBoard}>
          Board
        </button>
      </div>
      <Section id="tasks-in-progress-section" title="In Progress" count={active.length} open={open} toggle={toggle}>
        {active.length === 0 ? <p className={styles.empty}>No active tasks.</p> : <ul className={styles.list}>{rows(active)}</ul>}
      </Section>
      <Section id="tasks-todo-section" title="Todo" count={todo.length} open={open} toggle={toggle}>
        {todo.length === 0 ? <p className={styles.empty}>No todo tasks.</p> : <ul className={styles.list}>{rows(todo)}</ul>}
      </Section>
    </>
  );
}

function DiagramsSide({
  currentFileDiagrams,
  recentDiagrams,
  workspaceDiagrams,
  diagramsLoaded,
  onOpenDiagram,
  onOpenCurrentFileDiagram,
  onCreateDiagram,
  open,
  toggle,
}: SideProps) {
  const diagramRows = (items: readonly InspectorDiagram[]) => (
    <ul className={styles.list}>
      {items.map((diagram) => (
        <li key={diagram.path}>
          <button type="button" className={styles.row} onClick={() => onOpenDiagram(diagram.path, diagram.line)}>
            <span className={styles.rowHead}>
              <span className={styles.rowTitle}>{diagram.title}</span>
              <span className={styles.badge}>{diagram.kind === 'file' ? 'File' : diagram.count}</span>
            </span>
            <span className={styles.rowMeta}>{diagram.meta}</span>
          </button>
        </li>
      ))}
    </ul>
  );
  return (
    <>
      <div className={styles.actions}>
        <button type="button" className={styles.action} onClick={() => onCreateDiagram('flowchart')}>
          Flow
        </button>
        <button type="button" className={styles.action} onClick={() => onCreateDiagram('sequence')}>
          Sequence
        </button>
      </div>
      <Section id="diagrams-recent-section" title="Recent" count={recentDiagrams.length} open={open} toggle={toggle}>
        {recentDiagrams.length === 0 ? <p className={styles.empty}>No recent diagrams yet.</p> : diagramRows(recentDiagrams)}
      </Section>
      <Section
        id="diagrams-current-section"
        title="In Current File"
        count={currentFileDiagrams.length}
        open={open}
        toggle={toggle}
      >
        {currentFileDiagrams.length === 0 ? (
          <p className={styles.empty}>Open a note or diagram file to inspect diagrams.</p>
        ) : (
          <ul className={styles.list}>
            {currentFileDiagrams.map((diagram) => (
              <li key={diagram.id}>
                <button type="button" className={styles.row} onClick={() => onOpenCurrentFileDiagram(diagram.line)}>
                  <span className={styles.rowTitle}>{diagram.title}</span>
                  <span className={styles.rowMeta}>{diagram.meta}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </Section>
      <Section
        id="diagrams-workspace-section"
        title="In Workspace"
        count={diagramsLoaded ? workspaceDiagrams.length : '...'}
        open={open}
        toggle={toggle}
      >
        {!diagramsLoaded ? (
          <p className={styles.empty}>Scanning workspace diagrams...</p>
        ) : workspaceDiagrams.length === 0 ? (
          <p className={styles.empty}>No Mermaid diagrams found in this workspace.</p>
        ) : (
          diagramRows(workspaceDiagrams)
        )}
      </Section>
    </>
  );
}

interface SectionProps {
  id: SectionId;
  title: string;
  count: number | string;
  open: Record<SectionId, boolean>;
  toggle: (id: SectionId) => void;
  children: ReactNode;
}

function Section({ id, title, count, open, toggle, children }: SectionProps) {
  const expanded = open[id];
  return (
    <section className={styles.section}>
      <button
        type="button"
        className={styles.sectionHeader}
        aria-expanded={expanded}
        aria-controls={id}
        onClick={() => toggle(id)}
      >
        <span className={`${styles.chevron} ${expanded ? styles.chevronOpen : ''}`} aria-hidden="true">
          ›
        </span>
        <span className={styles.sectionTitle}>{title}</span>
        <span className={styles.count}>{count}</span>
      </button>
      {expanded && (
        <div id={id} className={styles.sectionBody}>
          {children}
        </div>
      )}
    </section>
  );
}
