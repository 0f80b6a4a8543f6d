// A terminal's output on its way into the emulator: pieces that arrive
// between two frames go in as one write, and the emulator's write callbacks
// pace it. Writing every event as it comes leaves the emulator's parser far
// behind during a fast stream; clicks and keys then wait behind it.

/** The emulator's side: write `data`, call `parsed` once it went through the parser. */
export type EmulatorWrite = (data: string, parsed: () => void) => void;

export interface TerminalWritesOptions {
  /** Characters in the parser at which writing stops, */
  high?: number;
  /** and the level down to which it must fall before writing goes on. */
  low?: number;
  /** The longest single write: the emulator parses one write without a break. */
  chunk?: number;
  /** Characters held here at most; past that the oldest go, with a notice. */
  limit?: number;
  /** Runs `work` once before the next frame; returns a canceller. */
  schedule?: (work: () => void) => () => void;
}

export const TERMINAL_HIGH_WATER = 256 * 1024;
export const TERMINAL_LOW_WATER = 64 * 1024;
// The emulator looks at the clock between writes only: a smaller write keeps
// each of its parsing tasks near its own time budget, so input waits less.
export const TERMINAL_CHUNK = 8 * 1024;
export const TERMINAL_HOLD_LIMIT = 32 * 1024 * 1024;
export const SKIPPED_NOTICE = '\r\n\x1b[38;5;245m[Output skipped: the terminal fell behind.]\x1b[0m\r\n';

// A hidden page gets no frames; the timer keeps output moving there and bounds what waits.
const HIDDEN_WAIT_MS = 250;

export function nextFrame(work: () => void): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    work();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, HIDDEN_WAIT_MS);
  return () => {
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}

export class TerminalWrites {
  private pieces: string[] = [];
  private held = 0;
  private inParser = 0;
  // Characters pushed and parsed since the start, and the callbacks due once
  // the parser passed a point: whoever pushed learns its text was taken in.
  private pushed = 0;
  private parsedAll = 0;
  private marks: { at: number; taken: () => void }[] = [];
  private paused = false;
  private cancel: (() => void) | null = null;
  private closed = false;
  private readonly high: number;
  private readonly low: number;
  private readonly chunk: number;
  private readonly limit: number;
  private readonly schedule: (work: () => void) => () => void;

  constructor(
    private write: EmulatorWrite,
    options: TerminalWritesOptions = {},
  ) {
    this.high = options.high ?? TERMINAL_HIGH_WATER;
    this.low = options.low ?? TERMINAL_LOW_WATER;
    this.chunk = Math.max(2, options.chunk ?? TERMINAL_CHUNK);
    this.limit = options.limit ?? TERMINAL_HOLD_LIMIT;
    this.schedule = options.schedule ?? nextFrame;
  }

  /** Characters given to the emulator and not parsed yet. */
  get parsing(): number {
    return this.inParser;
  }

  /** Characters waiting here. */
  get waiting(): number {
    return this.held;
  }

  /** Writes `data` in its turn; `taken`, if given, once the emulator parsed all of it. */
  push(data: string, taken?: () => void) {
    if (this.closed) return;
    if (!data) {
      if (taken) this.mark(taken);
      return;
    }
    this.pieces.push(data);
    this.held += data.length;
    this.pushed += data.length;
    if (taken) this.mark(taken);
    if (this.held > this.limit) this.drop();
    // After a quiet spell (an echoed key) the first piece goes at once, and
    // what follows in the same frame is joined.
    if (!this.cancel && !this.paused && this.inParser === 0) {
      this.flush();
      this.cancel = this.schedule(() => {
        this.cancel = null;
        this.flush();
      });
      return;
    }
    this.ask();
  }

  /** Nothing more is written; callbacks still due are ignored. */
  close() {
    this.closed = true;
    this.marks = [];
    this.pieces = [];
    this.held = 0;
    this.cancel?.();
    this.cancel = null;
  }

  private ask() {
    if (this.cancel || this.paused || this.closed || this.held === 0) return;
    this.cancel = this.schedule(() => {
      this.cancel = null;
      this.flush();
    });
  }

  private flush() {
    while (!this.closed && this.held > 0 && this.inParser < this.high) {
      const data = this.take(this.chunk);
      const n = data.length;
      this.inParser += n;
      this.write(data, () => this.parsed(n));
    }
    if (this.inParser >= this.high) this.paused = true;
  }

  private mark(taken: () => void) {
    if (this.parsedAll >= this.pushed) return taken();
    this.marks.push({ at: this.pushed, taken });
  }

  private passed(n: number) {
    this.parsedAll += n;
    let done = 0;
    while (done < this.marks.length && this.marks[done].at <= this.parsedAll) done++;
    if (done === 0) return;
    for (const m of this.marks.splice(0, done)) m.taken();
  }

  private parsed(n: number) {
    if (this.closed) return;
    this.inParser -= n;
    this.passed(n);
    if (this.inParser > this.low) return;
    // Topped up at once, paused or not: waiting for a frame here would leave
    // the parser idle while output waits.
    this.paused = false;
    this.flush();
  }

  // The first `max` characters waiting (or all of them), as one text; a
  // surrogate pair is never cut.
  private take(max: number): string {
    if (this.held <= max) {
      const all = this.pieces.length === 1 ? this.pieces[0] : this.pieces.join('');
      this.pieces = [];
      this.held = 0;
      return all;
    }
    const out: string[] = [];
    let n = 0;
    while (n < max) {
      const p = this.pieces[0];
      if (n + p.length <= max) {
        out.push(p);
        n += p.length;
        this.pieces.shift();
        continue;
      }
      let end = max - n;
      const last = p.charCodeAt(end - 1);
      if (last >= 0xd800 && last <= 0xdbff) end--;
      if (end > 0) {
        out.push(p.slice(0, end));
        this.pieces[0] = p.slice(end);
        n += end;
      }
      break;
    }
    this.held -= n;
    return out.join('');
  }

  // Over the limit: the oldest output goes, whole pieces first.
  // A source the core paces (a terminal's output, acknowledged as it is
  // taken in) never comes this far.
  private drop() {
    const before = this.held;
    while (this.held > this.limit && this.pieces.length > 1) this.held -= this.pieces.shift()!.length;
    if (this.held > this.limit) {
      const last = this.pieces[0];
      let cut = last.length - this.limit;
      const at = last.charCodeAt(cut);
      if (at >= 0xdc00 && at <= 0xdfff) cut++;
      this.pieces = [last.slice(cut)];
      this.held = last.length - cut;
    }
    this.passed(before - this.held);
    this.pieces.unshift(SKIPPED_NOTICE);
    this.held += SKIPPED_NOTICE.length;
    this.pushed += SKIPPED_NOTICE.length;
  }
}
