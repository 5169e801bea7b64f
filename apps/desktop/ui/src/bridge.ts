// The page's one way to the native side. Every command goes through
// `callCommand`, every backend event through `listenEvent`; nothing else in the
// page touches `window.webkit` or `window.__mivoEvent`.
//
// Transport: the native shell registers a script message handler "mivo".
// `postMessage({cmd, args})` answers a promise of a reply envelope,
// `{ok: value}` on success or `{err: value}` on failure, as one JSON text that is
// parsed here (an envelope that arrives as an object is taken as it is). A large answer comes
// as a handle to read its envelope from in pieces (answerText.ts, `readStoredAnswer`). Events
// arrive as calls of `window.__mivoEvent({event, id, payload})`.

import { parseReply, storedAnswerOf, valueTextOf, type AnswerText, type StoredAnswer } from './answerText';

/** A failure as it came: an AppError object {kind, message?}, a plain text from
 * the shell, or an Error raised in the page. */
export type Failure = unknown;

export interface BackendEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;

/** Ends a subscription. Delivery stops at once; the shell is told afterwards. */
export type UnlistenFn = () => Promise<void>;

export type CommandArgs = Record<string, unknown>;

interface ReplyEnvelope {
  ok?: unknown;
  err?: unknown;
}

interface NativeHandler {
  postMessage(message: { cmd: string; args: CommandArgs }): Promise<ReplyEnvelope | string>;
}

interface BridgeGlobal {
  webkit?: { messageHandlers?: { mivo?: NativeHandler } };
  __mivoEvent?: (event: BackendEvent) => void;
  __mivoCloseRequested?: () => boolean;
}

const NO_BACKEND = 'The Mivo backend is not available in this page';

function host(): BridgeGlobal {
  return globalThis as unknown as BridgeGlobal;
}

function nativeHandler(): NativeHandler | undefined {
  return host().webkit?.messageHandlers?.mivo;
}

// Keys whose value is absent are left out of the argument object.
function withoutAbsent(args: CommandArgs): CommandArgs {
  const out: CommandArgs = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

async function post<T>(cmd: string, args: CommandArgs): Promise<T> {
  const raw = await postRaw(cmd, args);
  const stored = storedAnswerOf(raw);
  if (!stored) return parseReply<T>(cmd, raw);
  const pieces: string[] = [];
  await readStoredAnswer(stored, (text) => pieces.push(text));
  return parseReply<T>(cmd, pieces.join(''));
}

interface AnswerPiece {
  text: string;
  last: boolean;
}

const READ_PIECE = 'builtin:answer.read';

// A piece comes as its text after one mark, '+' (more follow) or '.' (the last); a failure as an
// envelope.
async function readPiece(token: string): Promise<AnswerPiece> {
  const raw = await postRaw(READ_PIECE, { token });
  if (typeof raw === 'string' && (raw.startsWith('+') || raw.startsWith('.'))) return { text: raw.slice(1), last: raw[0] === '.' };
  parseReply(READ_PIECE, raw);
  throw `Malformed reply to ${READ_PIECE}`;
}

// Pieces asked for ahead of the one being handled, so the shell has the next ready meanwhile.
const PIECES_AHEAD = 2;

/** Reads a kept answer's envelope text, handing on each piece in order as it comes; resolves
 * after the last. Fails with the shell's plain text when the answer is not (or no longer) kept. */
export async function readStoredAnswer(stored: StoredAnswer, onPiece: (text: string) => void): Promise<void> {
  const ask = () => {
    const piece = readPiece(stored.token);
    piece.catch(() => {}); // a piece asked for past the last one fails unread
    return piece;
  };
  const ahead = Array.from({ length: PIECES_AHEAD }, ask);
  for (;;) {
    const piece = await ahead.shift()!;
    if (!piece.last) ahead.push(ask());
    onPiece(piece.text);
    if (piece.last) return;
  }
}

async function postRaw(cmd: string, args: CommandArgs): Promise<ReplyEnvelope | string> {
  const handler = nativeHandler();
  if (!handler || typeof handler.postMessage !== 'function') {
    throw NO_BACKEND;
  }
  return handler.postMessage({ cmd, args: withoutAbsent(args) });
}

/** Calls one backend command. Resolves with its value; rejects with the
 * failure exactly as the backend or the shell gave it. */
export function callCommand<T = unknown>(name: string, args: CommandArgs = {}): Promise<T> {
  return post<T>(name, args);
}

/** Calls one backend command whose answer may be large, and resolves with the answer's JSON
 * text, not parsed, or the handle to read its envelope from (`readStoredAnswer`): the page can
 * hand either on to a worker to read. Fails as `callCommand` does. */
export async function callCommandForText(name: string, args: CommandArgs = {}): Promise<AnswerText> {
  const raw = await postRaw(name, args);
  const stored = storedAnswerOf(raw);
  if (stored) return { stored };
  return { text: typeof raw === 'string' ? valueTextOf(raw, name) : JSON.stringify(parseReply(name, raw)) };
}

/** The shell's own commands the page uses. */
export type BuiltinCommand =
  | 'builtin:answer.read'
  | 'builtin:dialog.open'
  | 'builtin:event.listen'
  | 'builtin:event.unlisten'
  | 'builtin:window.close_decision'
  | 'builtin:window.unsaved';

export function callBuiltin<T = unknown>(name: BuiltinCommand, args: CommandArgs = {}): Promise<T> {
  return post<T>(name, args);
}

/** The native folder picker; resolves with the chosen path, or null when the
 * user cancels. */
export async function openFolderDialog(): Promise<string | null> {
  const chosen = await callBuiltin<string | null>('builtin:dialog.open', { directory: true, multiple: false });
  return typeof chosen === 'string' ? chosen : null;
}

/** Lets the page have its say when the user closes the window. The shell calls
 * the handler first: false lets the window close at once (the page's unload
 * handlers still run); true means the page asks the user and answers later
 * with `answerCloseRequest`. A page that does not answer the call at all is
 * closed after a grace period. Answers the function that removes the handler. */
export function onCloseRequest(handler: () => boolean): () => void {
  const hook = () => {
    try {
      return handler() === true;
    } catch (error) {
      console.error('Close request handler failed:', error);
      return false;
    }
  };
  host().__mivoCloseRequested = hook;
  return () => {
    if (host().__mivoCloseRequested === hook) delete host().__mivoCloseRequested;
  };
}

/** The page's decision on a close request it took: close the window now, or stay. */
export async function answerCloseRequest(close: boolean): Promise<void> {
  await callBuiltin('builtin:window.close_decision', { close });
}

/** Tells the shell whether the page holds unsaved work, so that a close it
 * cannot get an answer for is never silent. */
export async function reportUnsaved(unsaved: boolean): Promise<void> {
  await callBuiltin('builtin:window.unsaved', { unsaved });
}

// Live subscriptions, keyed by event name and listener id.
const handlers = new Map<string, EventHandler>();

function handlerKey(event: string, id: number): string {
  return `${event}\u0000${id}`;
}

function deliver(message: BackendEvent): void {
  if (message === null || typeof message !== 'object') return;
  const handler = handlers.get(handlerKey(message.event, message.id));
  if (!handler) return; // ended or never ours: dropped
  try {
    handler(message);
  } catch (error) {
    console.error(`Event handler for ${message.event} failed:`, error);
  }
}

host().__mivoEvent = deliver;

/** Subscribes to a backend event. Resolves with the function that ends the
 * subscription. */
export async function listenEvent<T = unknown>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = await callBuiltin<number>('builtin:event.listen', { event: name });
  const key = handlerKey(name, id);
  handlers.set(key, handler as EventHandler);
  return async () => {
    if (!handlers.delete(key)) return;
    try {
      await callBuiltin('builtin:event.unlisten', { event: name, id });
    } catch {
      // Nothing reaches the page any more; the shell keeps a dead listener.
    }
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object';
}

/** The text to show for a failure: the message of an AppError that has one,
 * the message of an Error, a text as it stands; otherwise the fallback. */
export function errorMessage(failure: Failure, fallback: string): string {
  if (isRecord(failure) && 'kind' in failure && 'message' in failure) {
    return String(failure.message);
  }
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'string') return failure;
  return fallback;
}

/** A terminal command failed because the session has already ended. */
export function isTerminalGone(failure: Failure): boolean {
  return (
    isRecord(failure) &&
    'kind' in failure &&
    'message' in failure &&
    failure.kind === 'Unknown' &&
    String(failure.message).includes('not available')
  );
}
