// The page's side of a terminal's flow control: output shown once and in
// the order of its bytes, acknowledged as the emulator takes it in, and
// asked for again after a gap or a stream that came back.
import { describe, expect, it } from 'vitest';
import { ACK_STEP, TerminalFeed, type TerminalData } from './terminalFeed';

function rig() {
  const shown: string[] = [];
  const pending: (() => void)[] = []; // the emulator's callbacks, run when the case says
  const acks: { through: number; answer: () => void }[] = [];
  const resumes: { from: number; answer: (e: TerminalData) => void }[] = [];
  const feed = new TerminalFeed({
    write: (data, taken) => {
      shown.push(data);
      pending.push(taken);
    },
    ack: (through) => new Promise((resolve) => acks.push({ through, answer: () => resolve(null) })),
    resume: (from) => new Promise((resolve) => resumes.push({ from, answer: resolve })),
  });
  const parse = () => pending.splice(0).forEach((p) => p());
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { feed, shown, acks, resumes, parse, settle };
}

const ev = (from: number, data: string): TerminalData => ({ sessionId: 't', data, from, to: from + data.length });

describe('terminal feed', () => {
  it('acknowledges a step or a caught-up emulator, one acknowledgement on its way at a time', async () => {
    const { feed, acks, parse, settle } = rig();
    const piece = 'x'.repeat(ACK_STEP / 4);
    const through = () => acks.map((a) => a.through);
    // Shown but not parsed yet: nothing to acknowledge.
    for (let i = 0; i < 5; i++) feed.take(ev(i * piece.length, piece));
    expect(acks).toEqual([]);
    // Parsed: a whole step goes at once; the fifth piece waits for that answer.
    parse();
    expect(through()).toEqual([ACK_STEP]);
    acks[0].answer();
    await settle();
    // Then everything that came is acknowledged, as the emulator caught up.
    expect(through()).toEqual([ACK_STEP, 5 * piece.length]);
    // A small piece after a quiet spell is acknowledged once parsed.
    acks[1].answer();
    await settle();
    feed.take(ev(5 * piece.length, 'y'));
    expect(acks).toHaveLength(2);
    parse();
    expect(through()).toEqual([ACK_STEP, 5 * piece.length, 5 * piece.length + 1]);
  });

  it('shows each byte once, in order, asking again for what a dropped stream lost', async () => {
    const { feed, shown, resumes, parse, settle } = rig();
    feed.take(ev(0, 'ab'));
    feed.take(ev(0, 'ab')); // a repeat
    // The stream lost [2, 5): what comes after is held while the gap is asked for.
    feed.take(ev(5, 'fg'));
    feed.take(ev(7, 'h'));
    expect(shown).toEqual(['ab']);
    expect(resumes.map((r) => r.from)).toEqual([2]);
    // The core answers with everything it kept from there, the held events among it.
    resumes[0].answer(ev(2, 'cdefg'));
    await settle();
    expect(shown.join('')).toBe('abcdefgh');
    // A stream that came back asks from the next byte; nothing new is shown twice.
    feed.reopened();
    feed.take(ev(8, 'ij'));
    expect(resumes.map((r) => r.from)).toEqual([2, 8]);
    resumes[1].answer(ev(8, 'ij'));
    await settle();
    feed.take(ev(10, 'k'));
    parse();
    expect(shown.join('')).toBe('abcdefghijk');
  });

  it('goes on past output the core no longer keeps', async () => {
    const { shown, settle } = rig();
    const lost = new TerminalFeed({
      write: (d, taken) => (shown.push(d), taken()),
      ack: () => Promise.resolve(null),
      resume: () => Promise.reject('that output was acknowledged already and is no longer kept'),
    });
    lost.take(ev(3, 'de'));
    await settle();
    lost.take(ev(5, 'f'));
    expect(shown).toEqual(['de', 'f']);
  });
});
