import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'react';
import * as commands from '../commands';
import { ViewOutput } from './flow';
import { findFileLinks } from './links';
import type { OutputChunk, TerminalStatus } from './sessions';
import styles from './TerminalView.module.css';
import { showTerminalView, terminalFlow } from './useTerminalSessions';

export interface TerminalViewProps {
  terminalId: number;
  cwd: string;
  workspacePath: string;
  isActive: boolean;
  status: TerminalStatus;
  exitCode?: number;
  signal?: string | null;
  success?: boolean;
  errorMessage?: string;
  outputChunks: OutputChunk[];
  onRestart: () => void;
  onOpenWorkspaceFile: (path: string, line?: number, column?: number) => void;
}

const ANSI = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'] as const;

/** The terminal's colours from the page's custom properties. */
export function readTerminalTheme(): ITheme {
  const style = getComputedStyle(document.documentElement);
  const read = (name: string) => style.getPropertyValue(name).trim();
  const theme: Record<string, string> = {
    background: read('--bg-panel'),
    foreground: read('--fg-primary'),
    cursor: read('--terminal-cursor'),
    cursorAccent: read('--bg-panel'),
    selectionBackground: read('--terminal-selection'),
    scrollbarSliderBackground: 'rgba(127, 127, 127, 0.18)',
    scrollbarSliderHoverBackground: 'rgba(127, 127, 127, 0.3)',
    scrollbarSliderActiveBackground: 'rgba(127, 127, 127, 0.42)',
  };
  for (const colour of ANSI) {
    const value = read(`--terminal-ansi-${colour}`);
    theme[colour] = value;
    const bright = `bright${colour[0].toUpperCase()}${colour.slice(1)}`;
    theme[bright] = colour === 'black' ? read('--fg-muted') : colour === 'white' ? read('--fg-primary') : value;
  }
  return theme as ITheme;
}

const webLinkHandler = {
  activate: (_event: MouseEvent, uri: string) => {
    commands.openExternally(uri).catch(() => {});
  },
};

function banner(props: TerminalViewProps): { text: string; tone: string; restart: boolean } | null {
  switch (props.status) {
    case 'starting':
      return { text: 'Starting terminal…', tone: styles.info, restart: false };
    case 'closing':
      return { text: 'Closing terminal…', tone: styles.warning, restart: false };
    case 'failed':
      return { text: props.errorMessage || 'Terminal startup failed.', tone: styles.error, restart: true };
    case 'exited':
      return {
        text: `Exited: ${props.signal ? props.signal : (props.exitCode ?? 0)}`,
        tone: props.success ? styles.muted : styles.warning,
        restart: true,
      };
    default:
      return null;
  }
}

export function TerminalView(props: TerminalViewProps) {
  const elementRef = useRef<HTMLDivElement | null>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<(() => void) | null>(null);
  const outputRef = useRef<ViewOutput | null>(null);
  const [focused, setFocused] = useState(false);

  // What the terminal's handlers must read at the moment they run.
  const live = useRef(props);
  live.current = props;

  useEffect(() => {
    const element = elementRef.current;
    if (!element) return;
    const term = new Terminal({
      allowTransparency: false,
      convertEol: false,
      cursorBlink: true,
      cursorWidth: 2,
      fontFamily: 'JetBrains Mono, ui-monospace, SFMono-Regular, Consolas, monospace',
      fontSize: 13,
      lineHeight: 1.45,
      scrollback: 5000,
      theme: readTerminalTheme(),
      // Hyperlinks that the output itself marks (OSC 8) open like the recognised ones.
      linkHandler: webLinkHandler,
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(
      new WebLinksAddon(webLinkHandler.activate),
    );
    term.open(element);
    termRef.current = term;
    const link = terminalFlow.attach(props.terminalId);
    const output = new ViewOutput({ write: (data, done) => term.write(data, done) }, link);
    outputRef.current = output;
    const hideView = showTerminalView(props.terminalId, () => ({
      heldChars: output.heldChars,
      bufferLines: term.buffer.active.length,
      rows: term.rows,
    }));

    const linkProvider = term.registerLinkProvider({
      provideLinks(bufferLine, callback) {
        const line = term.buffer.active.getLine(bufferLine - 1);
        const { cwd, workspacePath } = live.current;
        if (!line) return callback(undefined);
        const found = findFileLinks(line.translateToString(true), cwd, workspacePath);
        if (found.length === 0) return callback(undefined);
        callback(
          found.map((link) => ({
            range: {
              start: { x: link.start + 1, y: bufferLine },
              end: { x: link.start + link.length, y: bufferLine },
            },
            text: link.target,
            decorations: { pointerCursor: true, underline: true },
            activate: () =>
              live.current.onOpenWorkspaceFile(
                link.target,
                link.line,
                link.column !== undefined ? link.column - 1 : link.line !== undefined ? 0 : undefined,
              ),
          })),
        );
      },
    });

    let lastSize: { cols: number; rows: number } | null = null;
    const fitNow = () => {
      if (element.offsetParent === null) return; // not displayed
      const proposed = fit.proposeDimensions();
      if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return;
      fit.fit();
      const { cols, rows } = term;
      if (lastSize && lastSize.cols === cols && lastSize.rows === rows) return;
      lastSize = { cols, rows };
      const { status, terminalId } = live.current;
      if (status === 'running') commands.resizeTerminal(terminalId, cols, rows).catch(() => {});
    };
    fitRef.current = fitNow;
    fitNow();

    let frame: number | null = null;
    const observer = new ResizeObserver(() => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        fitNow();
      });
    });
    observer.observe(element);

    const themeObserver = new MutationObserver(() => {
      term.options.theme = readTerminalTheme();
      fitNow();
    });
    themeObserver.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'style', 'class'] });

    const input = term.onData((data) => {
      const { status, terminalId } = live.current;
      if (status === 'running' && output.inputAllowed) commands.writeTerminal(terminalId, data).catch(() => {});
    });

    term.attachCustomKeyEventHandler((event) => {
      if (event.type !== 'keydown') return true;
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      // The panel's toggle; the page's shortcut handler acts on it, the shell gets nothing.
      if (mod && event.code === 'Backquote') return false;
      if (mod && !event.shiftKey && !event.altKey && key === 'c' && term.hasSelection()) {
        navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
        event.preventDefault();
        return false;
      }
      if (mod && !event.shiftKey && !event.altKey && key === 'v') {
        event.preventDefault();
        navigator.clipboard
          ?.readText()
          .then((text) => {
            const { status, terminalId } = live.current;
            if (status === 'running' && text) commands.writeTerminal(terminalId, text).catch(() => {});
          })
          .catch(() => {});
        return false;
      }
      if (event.shiftKey && (event.key === 'PageUp' || event.key === 'PageDown')) {
        term.scrollLines((event.key === 'PageUp' ? -1 : 1) * Math.max(1, term.rows - 1));
        event.preventDefault();
        return false;
      }
      return true;
    });

    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      observer.disconnect();
      themeObserver.disconnect();
      input.dispose();
      linkProvider.dispose();
      fitRef.current = null;
      termRef.current = null;
      outputRef.current = null;
      hideView();
      output.dispose();
      link.detach();
      term.dispose();
    };
  }, [props.terminalId]);

  // Output: everything the ring holds beyond what this view has written. The ring
  // grows in place, so its last seq tells when it changed.
  const lastSeq = props.outputChunks.length ? props.outputChunks[props.outputChunks.length - 1].seq : 0;
  useEffect(() => {
    outputRef.current?.push(props.outputChunks);
  }, [lastSeq, props.outputChunks, props.terminalId]);

  // Refit, and take the focus when active and running, in the next frame.
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      fitRef.current?.();
      if (props.isActive && props.status === 'running') termRef.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [props.isActive, props.status, props.terminalId]);

  const shown = banner(props);
  return (
    <div
      className={`${styles.root} ${focused ? styles.focused : ''}`}
      data-terminal-root="true"
      onFocus={() => setFocused(true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(false);
      }}
      onMouseDown={() => {
        if (live.current.status === 'running') termRef.current?.focus();
      }}
    >
      <div className={`${styles.surface} terminal-surface`} ref={elementRef} />
      {shown && (
        <div className={`${styles.banner} ${shown.tone}`} role="status">
          <span>{shown.text}</span>
          {shown.restart && (
            <button type="button" className={styles.restart} onClick={props.onRestart}>
              Restart
            </button>
          )}
        </div>
      )}
    </div>
  );
}
