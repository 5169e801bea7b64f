// A command's answer as JSON text, for code that reads it itself (a worker). Shared by the
// bridge and the workers it hands answers to: nothing here touches the page's window.
//
// The shell answers a call whose answer is large with a handle, `{stored: {token, bytes}}`; the
// reply envelope's text is then read in pieces with the built-in "builtin:answer.read"
// (bridge.ts, readStoredAnswer), so that it never crosses as one script string, and the pieces
// can go on to a worker as they come.

/** The token a large answer's envelope text is kept under, and its length in bytes. */
export interface StoredAnswer {
  token: string;
  bytes: number;
}

/** An answer's value as JSON text, or the handle to read its envelope from. */
export type AnswerText = { text: string } | { stored: StoredAnswer };

/** How a success's envelope text begins. */
export const OK_PREFIX = '{"ok":';
const STORED_PREFIX = '{"stored":';

/** The handle in a reply, or null for a reply that is an envelope. */
export function storedAnswerOf(reply: unknown): StoredAnswer | null {
  let value = reply;
  if (typeof reply === 'string') {
    // Only a handle is looked at: an envelope, perhaps large, is left to its reader.
    if (!reply.startsWith(STORED_PREFIX)) return null;
    try {
      value = JSON.parse(reply);
    } catch {
      return null;
    }
  }
  if (value === null || typeof value !== 'object' || !('stored' in value)) return null;
  const stored = value.stored as Partial<StoredAnswer> | null;
  if (stored === null || typeof stored !== 'object' || typeof stored.token !== 'string') return null;
  return { token: stored.token, bytes: Number(stored.bytes) };
}

/** The value of a reply envelope, as it came (an object) or as its JSON text; a failure is thrown
 * as it came, anything else as a plain text. */
export function parseReply<T>(cmd: string, raw: unknown): T {
  let reply = raw;
  if (typeof raw === 'string') {
    try {
      reply = JSON.parse(raw);
    } catch {
      throw `Malformed reply to ${cmd}`;
    }
  }
  if (reply !== null && typeof reply === 'object') {
    if ('err' in reply) throw reply.err;
    if ('ok' in reply) return reply.ok as T;
  }
  throw `Malformed reply to ${cmd}`;
}

/** The value of an envelope, from its text: a success's value text as it stands (a substring,
 * not a copy); a failure is thrown as it came. */
export function valueTextOf(envelope: string, cmd: string): string {
  if (envelope.startsWith(OK_PREFIX) && envelope.endsWith('}')) return envelope.slice(OK_PREFIX.length, -1);
  return JSON.stringify(parseReply(cmd, envelope));
}
