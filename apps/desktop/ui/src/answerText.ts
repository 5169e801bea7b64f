// A command's answer as JSON text, for code that reads it itself (a worker). Shared by the
// bridge and the workers it hands answers to: nothing here touches the page's window.
//
// The shell answers a call whose answer is large with a handle, `{stored: {url, bytes}}`: the
// reply envelope's text waits at that address, of the page's own origin, to be read once with
// fetch(). It then arrives in pieces where it is read, never as one string carried through the
// page's main thread.

/** Where the shell keeps a large answer's envelope text, and its length in bytes. */
export interface StoredAnswer {
  url: string;
  bytes: number;
}

/** An answer's JSON text, or the handle to read it from. */
export type AnswerText = { text: string } | { stored: StoredAnswer };

const OK_PREFIX = '{"ok":';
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
  if (stored === null || typeof stored !== 'object' || typeof stored.url !== 'string') return null;
  return { url: stored.url, bytes: Number(stored.bytes) };
}

/** The envelope text kept at the handle's address. Fails with a plain text when it cannot be read. */
export async function readStoredAnswer(stored: StoredAnswer, cmd: string): Promise<string> {
  let response: Response;
  try {
    response = await fetch(stored.url, { cache: 'no-store' });
  } catch {
    throw `The answer to ${cmd} could not be read`;
  }
  if (!response.ok) throw `The answer to ${cmd} could not be read`;
  return response.text();
}

/** The value of an envelope, from its text: a success's value text as it stands (a substring,
 * not a copy); a failure is thrown as it came. */
export function valueTextOf(envelope: string, cmd: string): string {
  if (envelope.startsWith(OK_PREFIX) && envelope.endsWith('}')) return envelope.slice(OK_PREFIX.length, -1);
  let reply: unknown;
  try {
    reply = JSON.parse(envelope);
  } catch {
    throw `Malformed reply to ${cmd}`;
  }
  if (reply !== null && typeof reply === 'object') {
    if ('err' in reply) throw reply.err;
    if ('ok' in reply) return JSON.stringify(reply.ok);
  }
  throw `Malformed reply to ${cmd}`;
}

/** The answer's value as JSON text, read from the shell when it was kept there. */
export async function answerValueText(answer: AnswerText, cmd: string): Promise<string> {
  return 'text' in answer ? answer.text : valueTextOf(await readStoredAnswer(answer.stored, cmd), cmd);
}
