// A remote desktop's updates on their way to the canvas: drawn at most once
// per frame, in the order they came. A pixel update wholly covered by a later
// one is skipped, unless a copy in between may read it; nothing else is.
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
