// A terminal's output from the core, put in the order of its bytes, and the
// acknowledgements that let the core read more of it. The core numbers each
// "term://data" event's bytes [from, to) and stops reading the terminal once
// a bound of them is unacknowledged; the page acknowledges what its emulator
// has taken in. Events lost on the way (an event stream that dropped and came
// back) are asked for again from the first byte missing: the core keeps
// everything not acknowledged.

export interface TerminalData {
  sessionId: string;
  data: string;
  from: number;
  to: number;
}

/** Bytes taken in between two acknowledgements at most, well under the core's bound (1 MiB). */
export const ACK_STEP = 128 * 1024;

export interface TerminalFeedPorts {
  /** Shows `data`; `taken` once the emulator has parsed it. */
  write(data: string, taken: () => void): void;
  /** Tells the core everything before `through` was taken in. */
  ack(through: number): Promise<unknown>;
  /** The output the core still keeps from `from` on. */
  resume(from: number): Promise<TerminalData>;
}

export class TerminalFeed {
  /** The offset of the next byte to show. */
  private next = 0;
  private taken = 0;
  private acked = 0;
  private acking = false;
  private resuming = false;
  /** Events that came while output before them was being asked for again. */
  private early: TerminalData[] = [];
  private closed = false;

  constructor(private ports: TerminalFeedPorts) {}

  /** An event of this terminal, or the answer to a resume. */
  take(e: TerminalData): void {
    if (this.closed || typeof e.from !== 'number' || typeof e.to !== 'number') return;
    if (this.resuming) {
      this.early.push(e);
      return;
    }
    if (e.to <= this.next) return; // shown already (a resume covered it)
    if (e.from !== this.next) {
      // Bytes before it were lost on the way: ask for them, and hold what comes meanwhile.
      this.early.push(e);
      this.resume();
      return;
    }
    this.show(e);
  }

  /** The event stream came back: whatever was emitted while it was away is asked for. */
  reopened(): void {
    if (!this.closed) this.resume();
  }

  close(): void {
    this.closed = true;
    this.early = [];
  }

  private show(e: TerminalData): void {
    this.next = e.to;
    const to = e.to;
    if (e.data === '') return this.tookIn(to);
    this.ports.write(e.data, () => this.tookIn(to));
  }

  private tookIn(to: number): void {
    if (to > this.taken) this.taken = to;
    this.acknowledge();
  }

  // One acknowledgement on its way at a time: once a step was taken in, or
  // once the emulator has taken in everything that came, so the core never
  // waits on output the page has already shown.
  private acknowledge(): void {
    if (this.acking || this.closed) return;
    const due = this.taken - this.acked >= ACK_STEP || (this.taken === this.next && this.taken > this.acked);
    if (!due) return;
    const through = this.taken;
    this.acking = true;
    this.ports.ack(through).then(
      () => {
        this.acked = Math.max(this.acked, through);
        this.acking = false;
        this.acknowledge();
      },
      // The terminal is gone or the core refused: nothing more to tell it.
      () => {
        this.acking = false;
      },
    );
  }

  private resume(): void {
    if (this.resuming) return;
    this.resuming = true;
    this.ports.resume(this.next).then(
      (answer) => this.resumed(answer),
      // Lost for good (the terminal ended): go on from what came next.
      () => this.resumed(null),
    );
  }

  private resumed(answer: TerminalData | null): void {
    this.resuming = false;
    if (this.closed) return;
    if (answer && answer.from <= this.next && answer.to > this.next) {
      if (answer.from === this.next) this.show(answer);
    }
    const held = this.early.sort((a, b) => a.from - b.from);
    this.early = [];
    for (const e of held) {
      if (e.to <= this.next) continue;
      if (e.from !== this.next && !answer) this.next = e.from; // what was missed is not kept any more
      this.take(e);
      if (this.resuming) {
        // Still a gap: the rest waits for the next answer.
        this.early.push(...held.slice(held.indexOf(e) + 1));
        return;
      }
    }
  }
}
