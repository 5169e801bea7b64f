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

/** How long the terminal may take to parse one write while output floods in:
 * the page draws a frame between writes, so this bounds the time between frames. */
export const WRITE_BUDGET_MS = 50;
/** The least and the most a view hands its terminal in one write. */
export const MIN_WRITE_CHARS = 16_384;
export const MAX_WRITE_CHARS = 1_048_576;
/** A write that took longer than this to parse is followed by a frame before
 * the next one; quicker ones (a prompt, an echo) are followed at once. */
const QUICK_WRITE_MS = 8;

interface Pending {
  data: string;
  replay: boolean;
}

/** Feeds a view's terminal from the ring: first the replay, as one write during
 * which the terminal's answers are held back, then the live output, acknowledged
 * once parsed. The terminal parses a write whole, in one task, so live output
 * goes in batches: one write at a time, what is waiting joined up to as much as
 * the terminal parsed in `WRITE_BUDGET_MS` before (measured on the writes so
 * far), and after a long parse the next write waits for a frame. */
export class ViewOutput {
  private writtenSeq = 0;
  private replays = 0;
  private readonly pending: Pending[] = [];
  private pendingHead = 0;
  private writing = false;
  private writingChars = 0;
  private cancelWait: (() => void) | null = null;
  private disposed = false;
  /** Characters the terminal parses per millisecond, as measured. */
  private rate = MIN_WRITE_CHARS / WRITE_BUDGET_MS;

  constructor(
    private readonly sink: TerminalSink,
    private readonly link: OutputLink,
    private readonly schedule: Scheduler = scheduleFrame,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** Whether what the terminal says now may go to the shell. */
  get inputAllowed(): boolean {
    return this.replays === 0;
  }

  /** The output this view holds that its terminal has not parsed yet: waiting, or being parsed. */
  get heldChars(): number {
    let held = this.writing ? this.writingChars : 0;
    for (let i = this.pendingHead; i < this.pending.length; i += 1) held += this.pending[i].data.length;
    return held;
  }

  /** Takes the chunks above the last one taken, to be written. */
  push(chunks: readonly OutputChunk[]): void {
    let first = chunks.length;
    while (first > 0 && chunks[first - 1].seq > this.writtenSeq) first -= 1;
    if (first === chunks.length) return;
    this.writtenSeq = chunks[chunks.length - 1].seq;
    for (let i = first; i < chunks.length; i += 1) {
      const replay = chunks[i].seq <= this.link.replayUpTo;
      if (replay) this.replays += 1;
      if (chunks[i].data) this.pending.push({ data: chunks[i].data, replay });
      else if (replay) this.replays -= 1;
    }
    this.pump();
  }

  /** The view is gone: nothing more is written. */
  dispose(): void {
    this.disposed = true;
    this.cancelWait?.();
    this.cancelWait = null;
    this.pending.length = 0;
    this.pendingHead = 0;
  }

  private pump(): void {
    if (this.disposed || this.writing || this.cancelWait || this.pendingHead === this.pending.length) return;
    // One write never mixes replayed and live output: their ends are reported apart. The
    // replay (at most a ring, once per view) goes whole: until it is parsed, what the
    // terminal says goes nowhere, and keys typed between batches would be lost with it.
    const replay = this.pending[this.pendingHead].replay;
    const limit = replay
      ? Infinity
      : Math.min(MAX_WRITE_CHARS, Math.max(MIN_WRITE_CHARS, Math.floor(this.rate * WRITE_BUDGET_MS)));
    let data = '';
    let replayed = 0;
    while (this.pendingHead < this.pending.length && this.pending[this.pendingHead].replay === replay) {
      const next = this.pending[this.pendingHead];
      const room = limit - data.length;
      if (next.data.length > room) {
        if (data.length > 0 && room < limit / 4) break;
        // A large chunk is cut, never between the halves of a surrogate pair.
        let cut = room;
        const last = next.data.charCodeAt(cut - 1);
        if (cut > 1 && last >= 0xd800 && last <= 0xdbff) cut -= 1;
        data += next.data.slice(0, cut);
        next.data = next.data.slice(cut);
        break;
      }
      data += next.data;
      this.pendingHead += 1;
      if (replay) replayed += 1;
    }
    if (this.pendingHead === this.pending.length) {
      this.pending.length = 0;
      this.pendingHead = 0;
    } else if (this.pendingHead > 1024) {
      this.pending.splice(0, this.pendingHead);
      this.pendingHead = 0;
    }
    this.writing = true;
    const chars = data.length;
    this.writingChars = chars;
    const started = this.now();
    this.sink.write(data, () => {
      if (this.disposed) return;
      const took = this.now() - started;
      if (replay) this.replays -= replayed;
      else this.link.consumed(chars);
      // Writes large enough to be timed teach the rate, each half of it: one slow
      // write (a collection, a busy machine) does not shrink the next ones to nothing.
      if (chars >= MIN_WRITE_CHARS) this.rate = (this.rate + chars / Math.max(took, 1)) / 2;
      this.writing = false;
      if (took < QUICK_WRITE_MS) {
        this.pump();
      } else {
        this.cancelWait = this.schedule(() => {
          this.cancelWait = null;
          this.pump();
        });
      }
    });
  }
}
