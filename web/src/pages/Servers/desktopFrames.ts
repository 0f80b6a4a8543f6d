// A remote desktop's canvas, shared by the RDP and VNC windows: the size and
// frame events checked where they enter, and their updates drawn at most once
// per frame, in the order they came. A pixel update wholly covered by a later
// one is skipped, unless a copy in between may read it; nothing else is.
import { listen } from '../../lib/ipc';
import { nextFrame } from '../../lib/terminalWrites';

export type Rect = { x: number; y: number; w: number; h: number };
/** Pixels for a rectangle, base64 as the core sends them (decoded only when drawn). */
export type PixelUpdate = Rect & { kind: 'pixels'; data: string };
/** A rectangle of the canvas copied elsewhere on it. */
export type CopyUpdate = { kind: 'copy'; dx: number; dy: number; sx: number; sy: number; w: number; h: number };
export type DesktopUpdate = PixelUpdate | CopyUpdate;

// Pixel data held while no frame comes (a hidden page): past this the queue
// is drawn at once rather than grow.
const HOLD_LIMIT = 64 * 1024 * 1024;

const covers = (outer: Rect, inner: Rect) => inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;

export class DesktopFrames {
  private queue: DesktopUpdate[] = [];
  // Pixel updates before this index may be read by a copy: never skipped.
  private fixed = 0;
  private held = 0;
  private cancel: (() => void) | null = null;
  private closed = false;

  constructor(
    private draw: (updates: DesktopUpdate[]) => void,
    private schedule: (work: () => void) => () => void = nextFrame,
  ) {}

  /** Updates waiting for the next frame. */
  get waiting(): number {
    return this.queue.length;
  }

  push(u: DesktopUpdate) {
    if (this.closed || u.w <= 0 || u.h <= 0) return;
    if (u.kind === 'pixels') {
      let kept = this.fixed;
      for (let i = this.fixed; i < this.queue.length; i++) {
        const q = this.queue[i];
        if (q.kind === 'pixels' && covers(u, q)) this.held -= q.data.length;
        else this.queue[kept++] = q;
      }
      this.queue.length = kept;
      this.held += u.data.length;
    }
    this.queue.push(u);
    if (u.kind === 'copy') this.fixed = this.queue.length;
    if (this.held > HOLD_LIMIT) return this.flush();
    this.cancel ??= this.schedule(() => {
      this.cancel = null;
      this.flush();
    });
  }

  /** The canvas was replaced (a new size): what waits was for the old one. */
  reset() {
    this.cancel?.();
    this.cancel = null;
    this.queue = [];
    this.fixed = 0;
    this.held = 0;
  }

  close() {
    this.reset();
    this.closed = true;
  }

  private flush() {
    this.cancel?.();
    this.cancel = null;
    const updates = this.queue;
    this.reset();
    if (updates.length) this.draw(updates);
  }
}

export type DesktopKind = 'RDP' | 'VNC';
type SizeEvent = { sessionId: string; w: number; h: number };
type FrameEvent = { sessionId: string; x: number; y: number; w: number; h: number; data: string };
type CopyEvent = { sessionId: string; dx: number; dy: number; sx: number; sy: number; w: number; h: number };
type ErrorEvent = { sessionId: string; message: string };

// What differs between the two: the events' prefix, whether the server copies
// within the canvas, and whether a pixel's fourth byte is alpha. A VNC
// server's fourth byte carries no colour (mostly 0); drawn as alpha it would
// leave the desktop transparent, so VNC pixels are drawn opaque.
const KINDS: Record<DesktopKind, { prefix: string; copies: boolean; opaque: boolean }> = {
  RDP: { prefix: 'rdp', copies: false, opaque: false },
  VNC: { prefix: 'vnc', copies: true, opaque: true },
};

/** The largest desktop a canvas can hold, in either direction. */
export const MAX_DESKTOP_SIDE = 16384;

const whole = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v);

/** Why an announced desktop size cannot be drawn, or null when it can. */
export function desktopSizeProblem(kind: DesktopKind, w: unknown, h: unknown): string | null {
  if (!whole(w) || !whole(h) || w < 0 || h < 0) return `The ${kind} server announced a desktop size that is not a number of pixels`;
  if (w > MAX_DESKTOP_SIDE || h > MAX_DESKTOP_SIDE)
    return `The ${kind} server announced a desktop of ${w} × ${h} pixels; at most ${MAX_DESKTOP_SIDE} pixels in either direction can be shown`;
  return null;
}

/** The length of what a base64 text decodes to. */
export function base64Bytes(data: string): number {
  const pad = data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0;
  return (data.length / 4) * 3 - pad;
}

/**
 * The pixel update a frame event carries, or null when it cannot be drawn: a
 * rectangle not of whole pixels, or data that is not w·h·4 bytes. Such a frame
 * is dropped before it is queued, so it supersedes nothing; the next one
 * replaces it.
 */
export function framePixels(e: Omit<FrameEvent, 'sessionId'>): PixelUpdate | null {
  const { x, y, w, h, data } = e;
  if (!whole(x) || !whole(y) || !whole(w) || !whole(h) || w <= 0 || h <= 0 || typeof data !== 'string') return null;
  if (base64Bytes(data) !== w * h * 4) return null;
  return { kind: 'pixels', x, y, w, h, data };
}

/** The bytes of a frame's base64 data, every fourth 255 when `opaque`; null when it is not base64. */
export function decodePixels(data: string, opaque: boolean): Uint8ClampedArray<ArrayBuffer> | null {
  let bin: string;
  try {
    bin = atob(data);
  } catch {
    return null;
  }
  const out = new Uint8ClampedArray(new ArrayBuffer(bin.length));
  for (let i = 0; i < bin.length; i++) out[i] = opaque && (i & 3) === 3 ? 255 : bin.charCodeAt(i);
  return out;
}

function draw(el: HTMLCanvasElement | null, updates: DesktopUpdate[], opaque: boolean) {
  const c = el?.getContext('2d');
  if (!el || !c) return;
  for (const u of updates) {
    if (u.kind === 'pixels') {
      // atob skips white space, so the decoded length is checked again.
      const bytes = decodePixels(u.data, opaque);
      if (bytes?.length === u.w * u.h * 4) c.putImageData(new ImageData(bytes, u.w, u.h), u.x, u.y);
    } else if (el.width > 0 && el.height > 0) {
      // A canvas of no size cannot be a source: nothing to copy before the size comes.
      c.drawImage(el, u.sx, u.sy, u.w, u.h, u.dx, u.dy, u.w, u.h);
    }
  }
}

/**
 * Draws a desktop session's events into a canvas: a size event resizes it (or
 * is refused with `problem`), frames (and a VNC server's copies) are drawn once
 * per frame, and the session's error event is given to `problem`. `shown` is
 * called when the canvas has something to show. Returns the unsubscribe.
 */
export function watchDesktop(
  kind: DesktopKind,
  canvas: () => HTMLCanvasElement | null,
  mine: (e: { sessionId: string }) => boolean,
  on: { problem: (text: string) => void; shown: () => void },
): () => void {
  const { prefix, copies, opaque } = KINDS[kind];
  const frames = new DesktopFrames((updates) => draw(canvas(), updates, opaque));
  const offs = [
    listen<SizeEvent>(`${prefix}://size`, (e) => {
      const el = canvas();
      if (!mine(e) || !el) return;
      const problem = desktopSizeProblem(kind, e.w, e.h);
      if (problem) return on.problem(problem);
      frames.reset();
      el.width = e.w;
      el.height = e.h;
      on.shown();
    }),
    listen<FrameEvent>(`${prefix}://frame`, (e) => {
      if (!mine(e)) return;
      const u = framePixels(e);
      if (!u) return;
      frames.push(u);
      on.shown();
    }),
    listen<ErrorEvent>(`${prefix}://error`, (e) => {
      if (mine(e)) on.problem(e.message);
    }),
  ];
  if (copies)
    offs.push(
      listen<CopyEvent>(`${prefix}://copy`, (e) => {
        if (!mine(e) || !canvas()) return;
        const { dx, dy, sx, sy, w, h } = e;
        if ([dx, dy, sx, sy, w, h].every(whole)) frames.push({ kind: 'copy', dx, dy, sx, sy, w, h });
      }),
    );
  return () => {
    frames.close();
    offs.forEach((off) => off());
  };
}
