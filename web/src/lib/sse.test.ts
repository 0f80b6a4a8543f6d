// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { STREAM_REOPENED, SseParser, followEventStream } from './sse';

const bytes = (s: string) => new TextEncoder().encode(s);

/** Feeds the stream cut at the given byte offsets; what came out, in order. */
function parse(stream: string, cuts: number[] = [], options: ConstructorParameters<typeof SseParser>[0] = {}) {
  const all = bytes(stream);
  const parser = new SseParser(options);
  const out = [];
  let from = 0;
  let held = 0;
  for (const at of [...cuts, all.length]) {
    out.push(...parser.push(all.subarray(from, at)));
    held = Math.max(held, parser.pending);
    from = at;
  }
  return { messages: out, parser, held };
}

describe('event stream framing', () => {
  const two = 'event: term://data\ndata: {"data":"é€"}\n\nevent: schedule://run\ndata: 1\n\n';
  it.each([
    { name: 'whole', stream: two, cuts: [] },
    { name: 'cut inside a field name and a value', stream: two, cuts: [3, 25, 40] },
    // "é" is two bytes and "€" three: cuts inside both
    { name: 'cut inside UTF-8 sequences', stream: two, cuts: [35, 37] },
    { name: 'cut one byte at a time', stream: two, cuts: Array.from({ length: bytes(two).length }, (_, i) => i) },
    { name: 'CRLF line ends, cut between CR and LF', stream: two.replaceAll('\n', '\r\n'), cuts: [19] },
    { name: 'CR alone ends a line', stream: two.replaceAll('\n', '\r'), cuts: [19] },
    { name: 'a byte-order mark and comments are skipped', stream: `\uFEFF: keep-alive\n\n${two.replace('\n\nevent', '\n\n: hi\nevent')}` },
  ])('$name', ({ stream, cuts }) => {
    expect(parse(stream, cuts).messages).toEqual([
      { event: 'term://data', data: '{"data":"é€"}' },
      { event: 'schedule://run', data: '1' },
    ]);
  });

  it.each([
    { name: 'multi-line data joins with LF', stream: 'data: a\ndata:b\ndata\n\n', want: [{ event: 'message', data: 'a\nb\n' }] },
    { name: 'only one space after the colon is dropped', stream: 'event:x\ndata:  two\n\n', want: [{ event: 'x', data: ' two' }] },
    { name: 'no data, no message; the name does not carry over', stream: 'event: x\n\ndata: y\n\n', want: [{ event: 'message', data: 'y' }] },
    { name: 'an unfinished message waits', stream: 'event: x\ndata: y\n', want: [] },
    { name: 'unknown fields are ignored', stream: 'foo: bar\ndata: z\n\n', want: [{ event: 'message', data: 'z' }] },
  ])('$name', ({ stream, want }) => {
    expect(parse(stream).messages).toEqual(want);
  });

  it('keeps the last id and a numeric retry; reset drops the half-read message', () => {
    const { parser } = parse('id: 7\nretry: 1500\nretry: soon\ndata: half');
    expect([parser.lastEventId, parser.retry]).toEqual(['7', 1500]);
    parser.reset();
    expect(parser.push(bytes('\n\ndata: new\n\n'))).toEqual([{ event: 'message', data: 'new' }]);
  });

  // A bound of 16 characters; the stream is cut every 5 bytes, so the long
  // parts arrive in pieces, none of them long alone.
  const every5 = (s: string) => Array.from({ length: Math.floor(bytes(s).length / 5) }, (_, i) => (i + 1) * 5);
  const long = 'x'.repeat(40);
  const after = 'data: ok\n\n';
  it.each([
    { name: 'an overlong data line', stream: `data: ${long}\n\n${after}` },
    { name: 'an overlong line ended by CRLF, with more lines in its event', stream: `event: x\r\ndata: ${long}\r\ndata: tail\r\n\r\n${after}` },
    { name: 'an event whose lines together pass the bound', stream: `data: ${'y'.repeat(10)}\ndata: ${'y'.repeat(10)}\n\n${after}` },
    { name: 'an overlong line that never ends its event before the next', stream: `data: ${long}\n\n\n${after}` },
  ])('$name is dropped and told of, holding no more than the bound, and reading goes on', ({ stream }) => {
    const told: string[] = [];
    const { messages, held } = parse(stream, every5(stream), { max: 16, onDrop: (why) => told.push(why) });
    expect(messages).toEqual([{ event: 'message', data: 'ok' }]);
    expect(told).toHaveLength(1);
    // a partial line and the data gathered before it, each within the bound
    expect(held).toBeLessThanOrEqual(2 * 16);
  });

  it('a line just within the bound passes', () => {
    const told: string[] = [];
    const { messages } = parse(`data: ${'z'.repeat(10)}\n\n`, [4, 9, 14], { max: 16, onDrop: (why) => told.push(why) });
    expect([messages, told]).toEqual([[{ event: 'message', data: 'z'.repeat(10) }], []]);
  });
});

describe('following the stream', () => {
  it('connects again after a dropped stream and says so before its first event', async () => {
    const bodies = ['retry: 1\nevent: a\ndata: 1\n\n', 'event: b\ndata: 2\n\n'];
    const seen: string[] = [];
    let calls = 0;
    const fetch = async () => {
      const text = bodies[calls++];
      if (text === undefined) return new Response(null, { status: 401 }); // refused: no more connects
      return new Response(text, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
    };
    const quiet = console.error;
    console.error = () => {};
    try {
      await followEventStream(fetch, '/events', (messages) => seen.push(...messages.map((m) => m.event)));
    } finally {
      console.error = quiet;
    }
    expect(seen).toEqual(['a', STREAM_REOPENED, 'b']);
  });
});
