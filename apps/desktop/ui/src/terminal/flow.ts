// Flow control of terminal output. The backend stops reading a shell's output
// while too much of it has not been acknowledged; the page acknowledges output
// once it is done with it: at once when no view shows the terminal (the ring
// keeps it, bounded), else when the view's terminal has parsed it. Acknowledgements
// go out at most once a frame, one per terminal.
//
// A view that is shown again replays the ring. Terminal queries in the replayed
// output (device attributes, cursor position, colours) make the terminal answer,
// and those answers belong to a past that the shell has long left: nothing the
// view produces while it replays reaches the shell.

import type { OutputChunk } from './sessions';

/** Runs `run` once, in the next frame (or after a short timer when the page
 * gets no frames); answers the function that cancels it. */
export type Scheduler = (run: () => void) => () => void;

export function scheduleFrame(run: () => void): () => void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  // A hidden page gets no animation frames; the timer keeps it moving.
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(once) : null;
  const timer = setTimeout(once, 100);
  return () => {
    done = true;
    if (frame !== null) cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

/** A view's hold on a terminal's output. */
export interface OutputLink {
  /** The last seq received before the view attached: what it replays. */
  readonly replayUpTo: number;
  /** The view's terminal has parsed this many characters of live output. */
  consumed(chars: number): void;
  /** The view is gone: whatever it still owed is acknowledged. */
  detach(): void;
}

interface Attached {
  owed: number;
}

export class OutputFlow {
  private readonly views = new Map<number, Attached>();
  private readonly due = new Map<number, number>();
  private cancelFlush: (() => void) | null = null;
  private lastSeq = 0;

  constructor(
    private readonly acknowledge: (id: number, chars: number) => Promise<unknown>,
    private readonly schedule: Scheduler = scheduleFrame,
  ) {}

  /** A chunk of `chars` characters for `id` has arrived as chunk number `seq`
   * (whether it was kept, parked or dropped). */
  received(id: number, chars: number, seq: number): void {
    this.lastSeq = seq;
    const view = this.views.get(id);
    if (view) view.owed += chars;
    else this.owe(id, chars);
  }

  /** Attaches the one view of `id`; a later attach replaces it. */
  attach(id: number): OutputLink {
    const previous = this.views.get(id);
    if (previous) this.owe(id, previous.owed);
    const view: Attached = { owed: 0 };
    this.views.set(id, view);
    const current = () => this.views.get(id) === view;
    return {
      replayUpTo: this.lastSeq,
      consumed: (chars) => {
        if (!current()) return;
        const taken = Math.min(chars, view.owed);
        view.owed -= taken;
        this.owe(id, taken);
      },
      detach: () => {
        if (!current()) return;
        this.views.delete(id);
        this.owe(id, view.owed);
      },
    };
  }

  /** The sessions were reset: seq restarts, nothing is owed any more. */
  reset(): void {
    this.lastSeq = 0;
    this.due.clear();
    for (const view of this.views.values()) view.owed = 0;
    this.cancelFlush?.();
    this.cancelFlush = null;
  }

  private owe(id: number, chars: number): void {
    if (chars <= 0 || id <= 0) return;
    this.due.set(id, (this.due.get(id) ?? 0) + chars);
    if (!this.cancelFlush) this.cancelFlush = this.schedule(() => this.flush());
  }

  private flush(): void {
    this.cancelFlush = null;
    const due = [...this.due];
    this.due.clear();
    for (const [id, chars] of due) this.acknowledge(id, chars).catch(() => {});
  }
}

/** Where a view writes: a terminal that calls `done` once it has parsed `data`. */
export interface TerminalSink {
  write(data: string, done: () => void): void;
}

/** Feeds a view's terminal from the ring: first the replay, as one write during
 * which the terminal's answers are held back, then each new piece of live output,
 * acknowledged once parsed. */
export class ViewOutput {
  private writtenSeq = 0;
  private replays = 0;

  constructor(
    private readonly sink: TerminalSink,
    private readonly link: OutputLink,
  ) {}

  /** Whether what the terminal says now may go to the shell. */
  get inputAllowed(): boolean {
    return this.replays === 0;
  }

  /** Writes the chunks above the last one written. */
  push(chunks: readonly OutputChunk[]): void {
    let first = chunks.length;
    while (first > 0 && chunks[first - 1].seq > this.writtenSeq) first -= 1;
    if (first === chunks.length) return;
    let replay = '';
    let live = '';
    for (let i = first; i < chunks.length; i += 1) {
      if (chunks[i].seq <= this.link.replayUpTo) replay += chunks[i].data;
      else live += chunks[i].data;
    }
    this.writtenSeq = chunks[chunks.length - 1].seq;
    if (replay) {
      this.replays += 1;
      this.sink.write(replay, () => {
        this.replays -= 1;
      });
    }
    if (live) {
      const chars = live.length;
      this.sink.write(live, () => this.link.consumed(chars));
    }
  }
}
