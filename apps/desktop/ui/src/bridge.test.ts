import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { callCommand, callCommandForText, readStoredAnswer, errorMessage, isTerminalGone, listenEvent } from './bridge';
import { closeTerminal, createTerminal, getWorkspaceFiles, listDirectory, writeTerminal } from './commands';

interface Sent {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (sent: Sent) => unknown;

interface TestGlobal {
  webkit?: unknown;
  __mivoEvent?: (event: unknown) => void;
}

const g = globalThis as unknown as TestGlobal;

// A stand-in for the native message handler: records each message and answers
// with the envelope the test scripts.
function installFakeWebkit(answer: Answer): Sent[] {
  const sent: Sent[] = [];
  g.webkit = {
    messageHandlers: {
      mivo: {
        postMessage: async (message: Sent) => {
          // Round-trip like the native side does, so absent keys really vanish.
          const copy = JSON.parse(JSON.stringify(message)) as Sent;
          sent.push(copy);
          return answer(copy);
        },
      },
    },
  };
  return sent;
}

// The shell's listener registry: numeric ids from 1, as the native side hands out.
function eventShell() {
  let next = 1;
  return (sent: Sent) => {
    if (sent.cmd === 'builtin:event.listen') return { ok: next++ };
    if (sent.cmd === 'builtin:event.unlisten') return { ok: null };
    return { err: `command ${sent.cmd} not found` };
  };
}

function emit(event: string, id: number, payload: unknown) {
  g.__mivoEvent?.({ event, id, payload });
}

beforeEach(() => {
  delete g.webkit;
});

afterEach(() => {
  delete g.webkit;
});

describe('callCommand', () => {
  it('resolves with the ok value and sends the name and arguments', async () => {
    const sent = installFakeWebkit(() => ({ ok: { version: 1, theme: 'dark' } }));
    await expect(callCommand('get_app_settings')).resolves.toEqual({ version: 1, theme: 'dark' });
    expect(sent).toEqual([{ cmd: 'get_app_settings', args: {} }]);
  });

  it('resolves with null and other falsy results as they are', async () => {
    installFakeWebkit(() => ({ ok: null }));
    await expect(callCommand('write_file', { path: '/w/a', content: '' })).resolves.toBeNull();
    installFakeWebkit(() => ({ ok: 0 }));
    await expect(callCommand('create_terminal')).resolves.toBe(0);
  });

  it('parses an envelope that comes as JSON text, as the native shell sends it', async () => {
    installFakeWebkit(() => JSON.stringify({ ok: [{ name: 'main', children: [] }] }));
    await expect(callCommand('get_workspace_symbols')).resolves.toEqual([{ name: 'main', children: [] }]);
    installFakeWebkit(() => JSON.stringify({ err: { kind: 'WorkspaceNotOpen' } }));
    await expect(callCommand('get_tasks')).rejects.toEqual({ kind: 'WorkspaceNotOpen' });
    installFakeWebkit(() => JSON.stringify('ok'));
    await expect(callCommand('get_tasks')).rejects.toBe('Malformed reply to get_tasks');
    installFakeWebkit(() => '{"ok":');
    await expect(callCommand('get_tasks')).rejects.toBe('Malformed reply to get_tasks');
  });

  it('hands a large answer on as its JSON text, failures as they came', async () => {
    const text = '[{"name":"a}","children":[]}]';
    installFakeWebkit(() => `{"ok":${text}}`);
    await expect(callCommandForText('get_workspace_symbols')).resolves.toEqual({ text });
    installFakeWebkit(() => ({ ok: [1] }));
    await expect(callCommandForText('get_workspace_symbols')).resolves.toEqual({ text: '[1]' });
    installFakeWebkit(() => JSON.stringify({ err: { kind: 'WorkspaceNotOpen' } }));
    await expect(callCommandForText('get_workspace_symbols')).rejects.toEqual({ kind: 'WorkspaceNotOpen' });
    installFakeWebkit(() => '{"ok":[');
    await expect(callCommandForText('get_workspace_symbols')).rejects.toBe('Malformed reply to get_workspace_symbols');
  });

  describe('an answer the shell keeps to be read in pieces', () => {
    // The shell: `envelope` kept under one token, given out in pieces of `size` characters, once.
    function keeping(envelope: string, size: number) {
      let read = 0;
      let kept = true;
      const sent = installFakeWebkit((message) => {
        if (message.cmd !== 'builtin:answer.read') return JSON.stringify({ stored: { token: 'k1', bytes: envelope.length } });
        if (!kept || message.args.token !== 'k1') return { err: 'no answer is kept under this token' };
        const text = envelope.slice(read, read + size);
        read += size;
        kept = read < envelope.length;
        return (kept ? '+' : '.') + text;
      });
      return sent;
    }

    it('is read whole by callCommand, and piece by piece for callCommandForText', async () => {
      const text = '[{"name":"é \\"q\\"","children":[]},{"name":"b","children":[]}]';
      const sent = keeping(`{"ok":${text}}`, 7);
      await expect(callCommand('get_workspace_symbols')).resolves.toEqual([
        { name: 'é "q"', children: [] },
        { name: 'b', children: [] },
      ]);
      expect(sent.filter((m) => m.cmd === 'builtin:answer.read').every((m) => m.args.token === 'k1')).toBe(true);

      keeping(`{"ok":${text}}`, 7);
      const answer = await callCommandForText('get_workspace_symbols');
      expect(answer).toEqual({ stored: { token: 'k1', bytes: text.length + 7 } });
      const pieces: string[] = [];
      await readStoredAnswer((answer as { stored: { token: string; bytes: number } }).stored, (piece) => pieces.push(piece));
      expect(pieces.length).toBe(Math.ceil((text.length + 7) / 7));
      expect(pieces.join('')).toBe(`{"ok":${text}}`);
      // Read once: the token answers nothing afterwards.
      await expect(readStoredAnswer({ token: 'k1', bytes: 1 }, () => {})).rejects.toBe('no answer is kept under this token');
    });

    it('fails as the envelope it holds says, or as the shell does', async () => {
      keeping(JSON.stringify({ err: { kind: 'WorkspaceNotOpen' } }), 5);
      await expect(callCommand('get_tasks')).rejects.toEqual({ kind: 'WorkspaceNotOpen' });
      installFakeWebkit((message) =>
        message.cmd === 'builtin:answer.read' ? { err: 'no answer is kept under this token' } : { stored: { token: 'gone', bytes: 9 } },
      );
      await expect(callCommand('get_tasks')).rejects.toBe('no answer is kept under this token');
    });
  });

  it.each([
    ['an AppError object', { kind: 'PathNotFound', message: '/nope' }],
    ['an AppError without a message', { kind: 'WorkspaceNotOpen' }],
    ['a plain text from the shell', 'command no_such_command not found'],
  ])('rejects with %s exactly as it came', async (_label, err) => {
    installFakeWebkit(() => ({ err }));
    await expect(callCommand('any')).rejects.toEqual(err);
  });

  it('rejects with a plain text when there is no native side', async () => {
    const failure = await callCommand('get_app_settings').catch((e: unknown) => e);
    expect(typeof failure).toBe('string');
    expect(errorMessage(failure, 'fallback')).toBe(failure);
  });

  it('rejects when the reply is not an envelope', async () => {
    installFakeWebkit(() => undefined);
    await expect(callCommand('get_app_settings')).rejects.toMatch(/get_app_settings/);
  });

  it('uses the backend argument keys and leaves absent values out', async () => {
    const sent = installFakeWebkit(() => ({ ok: null }));
    await listDirectory('/w', true);
    await listDirectory('/w');
    await getWorkspaceFiles(false);
    await createTerminal();
    await createTerminal('/w/sub');
    await writeTerminal(7, 'ls\n');
    await closeTerminal(7);
    expect(sent).toEqual([
      { cmd: 'list_directory', args: { path: '/w', show_hidden_files: true } },
      { cmd: 'list_directory', args: { path: '/w' } },
      { cmd: 'get_workspace_files', args: { include_hidden_files: false } },
      { cmd: 'create_terminal', args: {} },
      { cmd: 'create_terminal', args: { cwd: '/w/sub' } },
      { cmd: 'write_terminal', args: { terminal_id: 7, data: 'ls\n' } },
      { cmd: 'close_terminal', args: { terminal_id: 7 } },
    ]);
  });
});

describe('listenEvent', () => {
  it('delivers events for its listener id until unlistened', async () => {
    const sent = installFakeWebkit(eventShell());
    const seen: unknown[] = [];
    const unlisten = await listenEvent('mivo://terminal-output', (e) => seen.push(e));
    expect(sent[0]).toEqual({ cmd: 'builtin:event.listen', args: { event: 'mivo://terminal-output' } });

    emit('mivo://terminal-output', 1, { terminal_id: 3, data: 'hi' });
    expect(seen).toEqual([{ event: 'mivo://terminal-output', id: 1, payload: { terminal_id: 3, data: 'hi' } }]);

    await unlisten();
    expect(sent[1]).toEqual({ cmd: 'builtin:event.unlisten', args: { event: 'mivo://terminal-output', id: 1 } });
    emit('mivo://terminal-output', 1, { terminal_id: 3, data: 'late' });
    expect(seen).toHaveLength(1);

    // A second unlisten is a no-op and tells the shell nothing.
    await unlisten();
    expect(sent).toHaveLength(2);
  });

  it('routes by event and id and drops events nobody listens to', async () => {
    installFakeWebkit(eventShell());
    const output: unknown[] = [];
    const exits: unknown[] = [];
    const stopOutput = await listenEvent('mivo://terminal-output', (e) => output.push(e.payload));
    const stopExit = await listenEvent('mivo://terminal-exit', (e) => exits.push(e.payload));

    emit('mivo://terminal-exit', 2, { terminal_id: 1 });
    emit('mivo://terminal-output', 2, 'wrong pairing');
    emit('mivo://lsp-snapshot', 99, {});
    expect(() => g.__mivoEvent?.(null)).not.toThrow();
    expect(output).toEqual([]);
    expect(exits).toEqual([{ terminal_id: 1 }]);
    await stopOutput();
    await stopExit();
  });

  it('keeps delivering to others when one handler throws', async () => {
    installFakeWebkit(eventShell());
    const seen: unknown[] = [];
    const stopBad = await listenEvent('e', () => {
      throw new Error('boom');
    });
    const stopGood = await listenEvent('e', (e) => seen.push(e.id));
    const consoleError = console.error;
    console.error = () => {};
    try {
      emit('e', 1, null);
      emit('e', 2, null);
    } finally {
      console.error = consoleError;
    }
    expect(seen).toEqual([2]);
    await stopBad();
    await stopGood();
  });

  it('ends the subscription in the page even when the shell refuses to unlisten', async () => {
    installFakeWebkit((sent) => (sent.cmd === 'builtin:event.listen' ? { ok: 5 } : { err: 'gone' }));
    const seen: unknown[] = [];
    const unlisten = await listenEvent('x', (e) => seen.push(e));
    await expect(unlisten()).resolves.toBeUndefined();
    emit('x', 5, 1);
    expect(seen).toEqual([]);
  });

  it('fails when the shell refuses the subscription', async () => {
    installFakeWebkit(() => ({ err: 'builtin command builtin:event.listen is not allowed' }));
    await expect(listenEvent('x', () => {})).rejects.toBe('builtin command builtin:event.listen is not allowed');
  });
});

describe('errorMessage', () => {
  it.each<[string, unknown, string]>([
    ['an AppError with a message', { kind: 'PathNotFound', message: '/w/gone' }, '/w/gone'],
    ['an AppError with an empty message', { kind: 'IoError', message: '' }, ''],
    ['an AppError without a message', { kind: 'WorkspaceNotOpen' }, 'fallback'],
    ['a message without a kind', { message: 'half' }, 'fallback'],
    ['an Error', new Error('broken'), 'broken'],
    ['a text', 'command x not found', 'command x not found'],
    ['null', null, 'fallback'],
    ['undefined', undefined, 'fallback'],
    ['a number', 42, 'fallback'],
  ])('reads %s', (_label, failure, expected) => {
    expect(errorMessage(failure, 'fallback')).toBe(expected);
  });
});

describe('isTerminalGone', () => {
  it.each<[unknown, boolean]>([
    [{ kind: 'Unknown', message: 'Terminal session 4 is not available' }, true],
    [{ kind: 'IoError', message: 'Terminal session 4 is not available' }, false],
    [{ kind: 'Unknown', message: 'write failed' }, false],
    [{ kind: 'Unknown' }, false],
    ['Terminal session 4 is not available', false],
  ])('%j -> %s', (failure, expected) => {
    expect(isTerminalGone(failure)).toBe(expected);
  });
});
