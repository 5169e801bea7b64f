import { describe, expect, it } from 'vitest';
import { MIN_WRITE_CHARS, OutputFlow, ViewOutput, WRITE_BUDGET_MS, type TerminalSink } from './flow';
import { TerminalSessions } from './sessions';

/** A flow whose frames the test runs by hand, and the acknowledgements it sent. */
function setup() {
  const frames: Array<() => void> = [];
  const acks: Array<[number, number]> = [];
  const flow = new OutputFlow(
    (id, chars) => {
      acks.push([id, chars]);
      return Promise.resolve(null);
    },
    (run) => {
      frames.push(run);
      return () => frames.splice(frames.indexOf(run), 1);
    },
  );
  const frame = () => {
    for (const run of frames.splice(0)) run();
  };
  const creations: Array<(id: number) => void> = [];
  const sessions = new TerminalSessions(
    {
      createTerminal: () => new Promise<number>((resolve) => creations.push(resolve)),
      closeTerminal: () => Promise.resolve(null),
    },
    flow,
  );
  sessions.setRoot('/w');
  const chunks = (id: number) => sessions.snapshot().tabs.find((t) => t.id === id)?.outputChunks ?? [];
  return { flow, sessions, acks, frame, frames, creations, chunks };
}

/** A terminal that parses when the test says so, recording what it was given. */
function fakeSink() {
  const writes: Array<{ data: string; done: () => void }> = [];
  const sink: TerminalSink = { write: (data, done) => writes.push({ data, done }) };
  return { sink, writes };
}

async function running(s: ReturnType<typeof setup>, id: number) {
  s.sessions.create('/w');
  s.creations.shift()!(id);
  await new Promise((resolve) => setTimeout(resolve, 0));
}

describe('terminal output flow', () => {
  it('acknowledges output without a view at once, one summed acknowledgement per terminal and frame', async () => {
    const s = setup();
    await running(s, 1);
    s.sessions.handleOutput(1, 'abc');
    s.sessions.handleOutput(1, 'de');
    s.sessions.handleOutput(9, 'dropped'); // no tab, no creation pending: dropped, still acknowledged
    expect(s.acks).toEqual([]);
    expect(s.frames).toHaveLength(1);
    s.frame();
    expect(s.acks).toEqual([
      [1, 5],
      [9, 7],
    ]);
    s.frame();
    expect(s.acks).toHaveLength(2);
  });

  it('with a view, acknowledges live output only once the terminal has parsed it, and the rest when the view goes', async () => {
    const s = setup();
    await running(s, 1);
    const link = s.flow.attach(1);
    const { sink, writes } = fakeSink();
    const view = new ViewOutput(sink, link);
    s.sessions.handleOutput(1, 'hello');
    s.sessions.handleOutput(1, 'world!');
    view.push(s.chunks(1));
    s.frame();
    expect(s.acks).toEqual([]); // written, not parsed
    expect(writes.map((w) => w.data)).toEqual(['helloworld!']);
    writes[0].done();
    s.frame();
    expect(s.acks).toEqual([[1, 11]]);

    s.sessions.handleOutput(1, 'more');
    view.push(s.chunks(1));
    link.detach(); // the view goes before its terminal parsed "more"
    writes[1].done(); // a late callback of the disposed terminal changes nothing
    s.frame();
    expect(s.acks).toEqual([
      [1, 11],
      [1, 4],
    ]);
  });

  it('replays the ring once, holds back what the terminal answers meanwhile, and owes nothing for it', async () => {
    const s = setup();
    await running(s, 1);
    // What `vi` left in the ring, after more output than a batch of live output:
    // queries for device attributes and the cursor position.
    s.sessions.handleOutput(1, 'y'.repeat(MIN_WRITE_CHARS));
    s.sessions.handleOutput(1, 'prompt$ vi\x1b[c\x1b[6n');
    s.frame();
    expect(s.acks).toEqual([[1, MIN_WRITE_CHARS + 17]]);

    // The view is shown again: the ring is replayed, and output keeps arriving.
    const link = s.flow.attach(1);
    s.sessions.handleOutput(1, 'live');
    const { sink, writes } = fakeSink();
    const view = new ViewOutput(sink, link);
    expect(view.inputAllowed).toBe(true);
    view.push(s.chunks(1));
    // The replay is written whole (however long), apart from the live output that follows it.
    expect(writes.map((w) => w.data)).toEqual(['y'.repeat(MIN_WRITE_CHARS) + 'prompt$ vi\x1b[c\x1b[6n']);
    expect(view.inputAllowed).toBe(false); // the terminal's answers to the replay go nowhere
    writes[0].done();
    expect(view.inputAllowed).toBe(true);
    expect(writes[1].data).toBe('live');
    writes[1].done();
    s.frame();
    expect(s.acks).toEqual([
      [1, MIN_WRITE_CHARS + 17],
      [1, 4],
    ]);
    // Nothing is written twice.
    view.push(s.chunks(1));
    expect(writes).toHaveLength(2);
  });

  it('drops output that follows the exit and forgets what is owed on reset', async () => {
    const s = setup();
    await running(s, 1);
    const link = s.flow.attach(1);
    s.sessions.handleOutput(1, 'last words');
    s.sessions.handleExit({ terminal_id: 1, exit_code: 0, signal: null, success: true });
    s.sessions.handleOutput(1, 'from a job');
    expect(s.chunks(1).map((c) => c.data)).toEqual(['last words']);
    s.sessions.reset();
    link.detach();
    s.frame();
    expect(s.acks).toEqual([]);
  });

  it('writes a flood one batch at a time, sized by the measured parse speed, with a frame after each long parse', async () => {
    const s = setup();
    await running(s, 1);
    const link = s.flow.attach(1);
    const { sink, writes } = fakeSink();
    let clock = 0;
    const viewFrames: Array<() => void> = [];
    const view = new ViewOutput(sink, link, (run) => {
      viewFrames.push(run);
      return () => viewFrames.splice(viewFrames.indexOf(run), 1);
    }, () => clock);
    // A prompt is written at once, and the next output follows its quick parse at once.
    s.sessions.handleOutput(1, '$ ');
    view.push(s.chunks(1));
    s.sessions.handleOutput(1, 'ls\r\n');
    view.push(s.chunks(1));
    expect(writes.map((w) => w.data)).toEqual(['$ ']); // one write at a time
    writes[0].done();
    expect(writes.map((w) => w.data)).toEqual(['$ ', 'ls\r\n']);
    writes[1].done();

    // A flood: 40 chunks of 10,000 characters arrive while the terminal parses.
    for (let i = 0; i < 40; i += 1) s.sessions.handleOutput(1, String(i % 10).repeat(10_000));
    view.push(s.chunks(1));
    expect(view.heldChars).toBe(400_000); // the batch being parsed and the rest waiting
    expect(writes[2].data.length).toBe(MIN_WRITE_CHARS); // the first batch: no speed known yet
    expect(writes[2].data.slice(-6_000)).toBe('1'.repeat(6_000)); // a chunk is cut to fill the batch
    clock += 40; // a slow parse
    writes[2].done();
    expect(view.heldChars).toBe(400_000 - MIN_WRITE_CHARS);
    expect(writes).toHaveLength(3);
    expect(viewFrames).toHaveLength(1); // the page draws a frame first
    viewFrames.shift()!();
    // Half the old estimate and half the measured speed, for the write budget.
    const rate = (MIN_WRITE_CHARS / WRITE_BUDGET_MS + MIN_WRITE_CHARS / 40) / 2;
    expect(writes[3].data.length).toBe(Math.floor(rate * WRITE_BUDGET_MS));
    expect(writes[3].data.startsWith('1'.repeat(20_000 - MIN_WRITE_CHARS) + '2')).toBe(true); // the cut chunk's rest first
    clock += 2; // a quick parse: the next write follows at once
    writes[3].done();
    expect(writes).toHaveLength(5);
    for (let parsed = 4; parsed < writes.length; parsed += 1) writes[parsed].done();
    expect(view.heldChars).toBe(0);
    expect(writes.slice(2).map((w) => w.data).join('')).toBe(
      Array.from({ length: 40 }, (_, i) => String(i % 10).repeat(10_000)).join(''),
    );
    s.frame();
    expect(s.acks).toEqual([[1, 400_006]]); // everything parsed, acknowledged

    // A view that goes writes nothing more.
    s.sessions.handleOutput(1, 'x'.repeat(50_000));
    view.push(s.chunks(1));
    clock += 100;
    const last = writes.length;
    view.dispose();
    writes[last - 1].done();
    expect(viewFrames).toHaveLength(0);
    expect(writes).toHaveLength(last);
  });

  it('never cuts a batch between the halves of a surrogate pair', async () => {
    const s = setup();
    await running(s, 1);
    const { sink, writes } = fakeSink();
    const view = new ViewOutput(sink, s.flow.attach(1), () => () => {}, () => 0);
    s.sessions.handleOutput(1, 'a'.repeat(MIN_WRITE_CHARS - 1) + '\u{1F600}b');
    view.push(s.chunks(1));
    expect(writes[0].data).toBe('a'.repeat(MIN_WRITE_CHARS - 1));
    writes[0].done();
    expect(writes[1].data).toBe('\u{1F600}b');
  });

  it('a view attached again replaces the first one, whose late reports count no more', async () => {
    const s = setup();
    await running(s, 1);
    const first = s.flow.attach(1);
    s.sessions.handleOutput(1, 'abc');
    const second = s.flow.attach(1); // the first view's debt is settled
    s.sessions.handleOutput(1, 'de');
    first.consumed(3);
    first.detach();
    s.frame();
    expect(s.acks).toEqual([[1, 3]]);
    second.consumed(10); // more than it owes: only what it owes
    s.frame();
    expect(s.acks).toEqual([
      [1, 3],
      [1, 2],
    ]);
  });
});
