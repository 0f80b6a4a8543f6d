// The text/event-stream framing, read from bytes as they arrive: lines end in
// CRLF, LF or CR; "event:", "data:", "id:" and "retry:" fields; a line that
// starts with a colon is a comment; a blank line dispatches what was gathered.
// A chunk may end anywhere, inside a line or inside a UTF-8 sequence.
// What is held for an unfinished line or message is bounded: past the bound
// the message is dropped, reported, and reading goes on at the next one.

/**
 * The longest event read, in characters: a terminal's events are 8 KiB, and
 * past 32 MiB of desktop pictures waiting the core drops them, so only a
 * picture larger than that (stale before it arrives) is ever longer.
 */
export const MAX_EVENT_CHARS = 32 * 1024 * 1024;

export interface SseMessage {
  event: string;
  data: string;
}

export interface SseParserOptions {
  /** Characters one line, or one message's data, may hold. */
  max?: number;
  /** Told of each message dropped for passing `max`. */
  onDrop?: (why: string) => void;
}

export class SseParser {
  private decoder = new TextDecoder('utf-8');
  private readonly max: number;
  private readonly onDrop: (why: string) => void;
  private skippingLine = false; // the rest of an overlong line goes, up to its end
  private skippingMessage = false; // and the rest of its message, up to the blank line
  private gathered = 0; // characters of data in the message being read
  private rest = ''; // the unfinished line of the last chunk
  private lastWasCr = false; // a CR ended the last chunk: an LF opening the next belongs to it
  private started = false;
  private event = '';
  private data: string[] = [];
  /** The last "id:" seen, for the reconnect's Last-Event-ID. */
  lastEventId = '';
  /** The reconnect delay the stream asked for with "retry:", if any. */
  retry: number | null = null;

  constructor(options: SseParserOptions = {}) {
    this.max = options.max ?? MAX_EVENT_CHARS;
    this.onDrop = options.onDrop ?? ((why) => console.error(`ipc: ${why}`));
  }

  /** Characters held for what is not complete yet. */
  get pending(): number {
    return this.rest.length + this.gathered;
  }

  /** The messages completed by this chunk, in order. */
  push(chunk: Uint8Array): SseMessage[] {
    let text = this.decoder.decode(chunk, { stream: true });
    if (!this.started && text !== '') {
      this.started = true;
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    }
    if (this.lastWasCr && text.charCodeAt(0) === 10) text = text.slice(1);
    if (text === '') return [];
    this.lastWasCr = false;
    const out: SseMessage[] = [];
    let buf = this.rest === '' ? text : this.rest + text;
    let at = 0;
    // Each search runs again only once passed, so a chunk is scanned once.
    let lf = -2;
    let cr = -2;
    for (;;) {
      if (lf !== -1 && lf < at) lf = buf.indexOf('\n', at);
      if (cr !== -1 && cr < at) cr = buf.indexOf('\r', at);
      let end: number;
      let next: number;
      if (cr >= 0 && (lf < 0 || cr < lf)) {
        end = cr;
        if (cr + 1 === buf.length) {
          this.lastWasCr = true;
          next = cr + 1;
        } else next = buf.charCodeAt(cr + 1) === 10 ? cr + 2 : cr + 1;
      } else if (lf >= 0) {
        end = lf;
        next = lf + 1;
      } else break;
      if (this.skippingLine) this.skippingLine = false;
      else this.line(buf.slice(at, end), out);
      at = next;
    }
    this.rest = this.skippingLine ? '' : at === 0 ? buf : buf.slice(at);
    buf = '';
    if (this.rest.length > this.max) {
      this.rest = '';
      this.skippingLine = true;
      this.drop(`an event stream line longer than ${this.max} characters was dropped, with its event`);
    }
    return out;
  }

  /** Forgets a half-read message, as a new connection starts clean. */
  reset(): void {
    this.decoder = new TextDecoder('utf-8');
    this.rest = '';
    this.lastWasCr = false;
    this.started = false;
    this.event = '';
    this.data = [];
    this.gathered = 0;
    this.skippingLine = false;
    this.skippingMessage = false;
  }

  private drop(why: string): void {
    this.event = '';
    this.data = [];
    this.gathered = 0;
    this.skippingMessage = true;
    try {
      this.onDrop(why);
    } catch {
      // whoever is told cannot stop the reading
    }
  }

  private line(line: string, out: SseMessage[]): void {
    if (line === '') {
      if (this.data.length && !this.skippingMessage) out.push({ event: this.event || 'message', data: this.data.join('\n') });
      this.event = '';
      this.data = [];
      this.gathered = 0;
      this.skippingMessage = false;
      return;
    }
    if (this.skippingMessage) return;
    if (line.length > this.max) return this.drop(`an event stream line longer than ${this.max} characters was dropped, with its event`);
    const colon = line.indexOf(':');
    if (colon === 0) return; // a comment, e.g. the keep-alive
    const name = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.charCodeAt(0) === 32) value = value.slice(1);
    switch (name) {
      case 'data':
        this.gathered += value.length + 1;
        if (this.gathered > this.max) return this.drop(`an event longer than ${this.max} characters was dropped`);
        this.data.push(value);
        break;
      case 'event':
        this.event = value;
        break;
      case 'id':
        if (!value.includes('\0')) this.lastEventId = value;
        break;
      case 'retry':
        if (/^\d+$/.test(value)) this.retry = Number(value);
        break;
      default: // unknown fields are ignored
    }
  }
}

/** An event as the page's listeners get it: the data as JSON, or as the raw text when it is not JSON. */
export interface StreamEvent {
  event: string;
  payload: unknown;
}

export function toStreamEvent(message: SseMessage): StreamEvent {
  try {
    return { event: message.event, payload: JSON.parse(message.data) };
  } catch {
    return { event: message.event, payload: message.data };
  }
}

/**
 * Handed to the page, as if the core had sent it, each time the stream
 * connects again: whatever the core emitted meanwhile was lost on the way, so
 * a listener that can ask for it again (a terminal) does.
 */
export const STREAM_REOPENED = 'morvane://stream-reopened';

// How long a stream waits before it connects again, unless it said otherwise.
const RECONNECT_MS = 3000;

/**
 * Follows an event stream as EventSource does: the same reconnect after a
 * dropped connection (with Last-Event-ID and the delay "retry:" asked for),
 * no reconnect after a refusal. `pause`, called after each chunk, lets the
 * caller give the thread back before the next one.
 */
export async function followEventStream(
  fetch: (url: string, init: RequestInit) => Promise<Response>,
  url: string,
  take: (messages: SseMessage[]) => void,
  pause: () => Promise<void> | undefined = () => undefined,
): Promise<void> {
  const parser = new SseParser();
  let opened = 0;
  for (;;) {
    try {
      const headers: Record<string, string> = { Accept: 'text/event-stream' };
      if (parser.lastEventId) headers['Last-Event-ID'] = parser.lastEventId;
      const response = await fetch(url, { headers, cache: 'no-store' });
      const type = response.headers.get('Content-Type') ?? '';
      if (response.status !== 200 || !/^text\/event-stream\b/i.test(type) || !response.body) {
        console.error(`ipc: the event stream was refused (HTTP status ${response.status})`);
        return;
      }
      parser.reset();
      if (opened++ > 0) take([{ event: STREAM_REOPENED, data: 'null' }]);
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        const messages = parser.push(value);
        if (messages.length) take(messages);
        await pause();
      }
    } catch {
      // a dropped connection: connect again
    }
    await new Promise((r) => setTimeout(r, parser.retry ?? RECONNECT_MS));
  }
}
