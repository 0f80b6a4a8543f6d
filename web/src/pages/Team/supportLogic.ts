// Texts and rules of the Technical Support tab, kept apart from the view.
import type { SupportToken } from '../../generated/commands';

export interface StatusDisplay {
  pill: string;
  tone: 'am' | 'ok' | 'bad' | '';
  action: 'Revoke' | 'Remove';
}

/** How a token's status shows in the list. */
export function statusDisplay(status: string): StatusDisplay {
  switch (status) {
    case 'waiting':
      return { pill: 'waiting', tone: 'am', action: 'Revoke' };
    case 'active':
      return { pill: 'active', tone: 'ok', action: 'Revoke' };
    case 'ended':
      return { pill: 'ended', tone: 'bad', action: 'Remove' };
    case 'expired':
      return { pill: 'expired', tone: 'bad', action: 'Remove' };
    default:
      return { pill: status, tone: '', action: 'Remove' };
  }
}

export function mintedCountText(count: number): string {
  return count === 1 ? '1 token minted so far.' : `${count} tokens minted so far.`;
}

/** The toast after a successful revoke or remove. */
export function revokedText(token: Pick<SupportToken, 'label' | 'status'>): string {
  return token.status === 'waiting' || token.status === 'active'
    ? `Revoked "${token.label}". The listener is stopped.`
    : `Removed "${token.label}".`;
}

export interface MintForm {
  label: string;
  host: string;
  port: string;
  ttl: string;
  target: string;
}

export type MintInput = {
  label: string;
  host: string;
  targetServerId: string | null;
  port?: number;
  ttlMin: number;
};

/** The mint input, or the sentence that stops it. */
export function mintInput(form: MintForm): MintInput | { error: string } {
  const label = form.label.trim();
  if (!label) return { error: 'Label is required.' };
  const host = form.host.trim();
  if (!host) return { error: 'Host is required.' };
  const input: MintInput = { label, host, targetServerId: form.target || null, ttlMin: 30 };
  if (form.port.trim()) input.port = Number(form.port.trim());
  const ttl = Number(form.ttl);
  if (ttl && !Number.isNaN(ttl)) input.ttlMin = ttl;
  return input;
}

/** The detected address that replaces the host field's value, if any. */
export function suggestedHost(detected: string[]): string | null {
  return detected.find((a) => a !== '127.0.0.1') ?? null;
}

/** An RFC 3339 time in the local date and time format; the text itself when unreadable. */
export function localDateTime(text: string): string {
  const t = new Date(text);
  return Number.isNaN(t.getTime()) ? text : t.toLocaleString();
}

export interface SupportData {
  sessionId: string;
  data: string;
}

/** What a session may send before its window draws: a notice, a login banner. */
export const HELD_OUTPUT_LIMIT = 65536;

/**
 * A support session's output from the moment the page asks for the session:
 * the host may answer (a failed SSH connect, the first prompt) before
 * `open_support_session` returns, so the page listens first and this holds
 * what arrives until the terminal attaches.
 */
export class SupportOutput {
  private held: SupportData[] = [];
  private heldChars = 0;
  private id: string | null = null;
  private sink: ((data: string) => void) | null = null;

  push(e: SupportData | null | undefined): void {
    if (!e || typeof e.sessionId !== 'string' || typeof e.data !== 'string') return;
    if (this.id !== null && e.sessionId !== this.id) return;
    if (this.sink) {
      this.sink(e.data);
      return;
    }
    this.held.push(e);
    this.heldChars += e.data.length;
    while (this.heldChars > HELD_OUTPUT_LIMIT && this.held.length > 1) this.heldChars -= this.held.shift()!.data.length;
  }

  /** The session is known: other sessions' output is dropped from here on. */
  own(sessionId: string): void {
    this.id = sessionId;
    this.held = this.held.filter((e) => e.sessionId === sessionId);
    this.heldChars = this.held.reduce((n, e) => n + e.data.length, 0);
  }

  /** Writes what was held, then everything that follows, to the terminal. */
  attach(sink: (data: string) => void): void {
    const held = this.held;
    this.held = [];
    this.heldChars = 0;
    this.sink = sink;
    for (const e of held) sink(e.data);
  }

  detach(): void {
    this.sink = null;
  }
}
