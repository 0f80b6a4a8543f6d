// The terminal's pure parts: held output, the width gate, font keys, the
// connection header's state line, and the floating windows' rules.
import { afterEach, describe, expect, it } from 'vitest';
import { closeAllFloatingTerminals, floatingTerminals, openFloatingTerminal, planWindow, raise, resetFloatingTerminalsForTests, resized, fitViewport, windowTitle, type FloatingTerminalWindow } from '../../shell/floatingTerminals';
import { closeAllFloatingWindows } from '../../shell/floating';
import { connectKeyOf, elapsed, stateLine } from './TerminalPanel';
import { TerminalOutputBuffer, WidthGate, fontKeyChange } from './TerminalView';
import { SKIPPED_NOTICE, TerminalWrites, type TerminalWritesOptions } from '../../lib/terminalWrites';
import type { Server } from './model';

describe('held output', () => {
  it('keeps only the session it attaches to, in order, and at most 64 KiB of whole events', () => {
    const out: string[] = [];
    const b = new TerminalOutputBuffer((e) => out.push(e.data));
    const ev = (sessionId: string, data: string, from = 0) => ({ sessionId, data, from, to: from + data.length });
    b.push(ev('other', 'not mine'));
    b.push(ev('t1', 'x'.repeat(70000)));
    b.push(ev('t1', 'banner', 70000));
    b.attach('t1');
    expect(out).toEqual(['banner']);
    b.push(ev('other', 'late'));
    b.push(ev('t1', '$ ', 70006));
    b.close();
    b.push(ev('t1', 'after close', 70008));
    expect(out.slice(-1)).toEqual(['$ ']);
  });

  it('holds output while narrower than 20 columns and writes it in order once wide enough', () => {
    let cols = 12;
    const out: string[] = [];
    const gate = new WidthGate(
      () => cols,
      (d) => out.push(d),
    );
    gate.push('a');
    gate.push('b');
    gate.release();
    expect(out).toEqual([]);
    cols = 20;
    gate.release();
    gate.push('c');
    expect(out).toEqual(['a', 'b', 'c']);
  });

  it.each([
    ['+', 12.5, 13],
    ['=', 22, 22],
    ['-', 10, 10],
    ['-', 12.5, 12],
    ['0', 18, 12.5],
    ['a', 12.5, null],
  ])('font key %s at %s gives %s', (key, current, want) => {
    expect(fontKeyChange(key, current)).toBe(want);
  });
});

describe('paced output', () => {
  // Frames and the emulator's parser run when the case says so.
  const rig = (options: TerminalWritesOptions = {}) => {
    const frames: (() => void)[] = [];
    const writes: string[] = [];
    const parsed: (() => void)[] = [];
    const out = new TerminalWrites(
      (d, done) => {
        writes.push(d);
        parsed.push(done);
      },
      { schedule: (work) => (frames.push(work), () => frames.splice(frames.indexOf(work), 1)), ...options },
    );
    const frame = () => frames.splice(0).forEach((f) => f());
    return { out, frames, writes, parsed, frame };
  };

  it('writes the first piece after a quiet spell at once and joins the burst behind it into one write per frame, text unchanged', () => {
    const { out, writes, parsed, frame } = rig();
    // A held buffer and the width gate in front, as in the view.
    const gate = new WidthGate(() => 80, (d) => out.push(d));
    let at = 0;
    const data = (d: string) => ({ sessionId: 't1', data: d, from: at, to: (at += d.length) });
    const buffer = new TerminalOutputBuffer((e) => gate.push(e.data));
    buffer.attach('t1');
    buffer.push(data('s'));
    expect(writes).toEqual(['s']);
    const burst = ['eq\r\nh\u00e9', 'llo \ud83d', '\ude00 \u4e2d', '\u6587\r\n'];
    for (const d of burst) buffer.push(data(d));
    expect(writes).toEqual(['s']);
    frame();
    expect(writes).toEqual(['s', 'eq\r\nhéllo 😀 中文\r\n']);
    buffer.push(data('$ '));
    buffer.push(data('\u00e9'));
    frame();
    frame();
    expect(writes).toEqual(['s', 'eq\r\nhéllo 😀 中文\r\n', '$ é']);
    // All parsed: quiet again.
    parsed.splice(0).forEach((p) => p());
    buffer.push(data('x'));
    expect(writes.at(-1)).toBe('x');
  });

  it('cuts long output into writes of at most a chunk, never between the halves of a character', () => {
    const { out, writes, frame } = rig({ chunk: 4 });
    out.push('abc😀d');
    out.push('efghi');
    frame();
    expect(writes).toEqual(['abc', '😀d', 'efgh', 'i']);
  });

  it('stops writing while the parser is behind by the high mark and goes on at the low mark', () => {
    const { out, frames, writes, parsed, frame } = rig({ high: 10, low: 4, chunk: 4 });
    const text = 'abcdefghijklmnopqrstuvwxyz';
    out.push(text.slice(0, 20));
    frame();
    expect(writes).toEqual(['abcd', 'efgh', 'ijkl']);
    out.push(text.slice(20));
    expect(frames).toHaveLength(0);
    parsed.shift()!();
    expect([out.parsing, frames.length]).toEqual([8, 0]);
    // At the low mark it tops the parser up at once, without waiting for a frame.
    parsed.shift()!();
    expect([out.parsing, frames.length]).toEqual([12, 0]);
    expect(writes.join('')).toBe(text.slice(0, 20));
    parsed.splice(0).forEach((p) => p());
    frame();
    expect(writes.join('')).toBe(text);
    out.close();
    out.push('late');
    parsed.splice(0).forEach((p) => p());
    frame();
    expect(writes.join('')).toBe(text);
  });

  it('past its limit drops the oldest output and says so', () => {
    const { out, writes, frame } = rig({ limit: 8 });
    out.push('$');
    out.push('old-');
    out.push('0123');
    out.push('4567');
    frame();
    expect(writes).toEqual(['$', SKIPPED_NOTICE + '01234567']);
  });
});

describe('connection header', () => {
  const server = { id: 's', name: 'web', host: '10.0.0.1', jumpServerId: 'j', access: [{ protocol: 'ssh', port: 22, authId: 'a1' }, { protocol: 'rdp', port: 3389, authId: null }] } as unknown as Server;
  const open = { allowed: true, usable: true, hasSsh: true };

  it.each([
    [{ ...open, allowed: false }, null, 'Terminal restricted'],
    [{ ...open, usable: false }, null, 'Authentication required'],
    [{ allowed: true, usable: false, hasSsh: false }, null, 'SSH not configured'],
    [open, { status: 'connected', connectedAt: 0 }, 'Connected · 01:01:05'],
    [open, { status: 'error', connectedAt: null, error: 'x' }, 'Connection failed'],
    [open, { status: 'closed', connectedAt: 5 }, 'Disconnected'],
    [open, { status: 'connecting', connectedAt: null }, 'Connecting…'],
  ] as const)('%o with %o reads %s', (access, status, line) => {
    expect(stateLine(access, status, 3665_000)).toBe(line);
  });

  it('reconnects when the host, jump host or access methods change', () => {
    expect(connectKeyOf(server)).toBe('10.0.0.1|j|ssh:22:a1,rdp:3389:');
    expect(connectKeyOf({ ...server, jumpServerId: null as never })).not.toBe(connectKeyOf(server));
    expect(elapsed(59_999)).toBe('00:00:59');
  });
});

describe('floating windows', () => {
  afterEach(resetFloatingTerminalsForTests);
  const vp = { width: 1320, height: 860 };
  const win = (over: Partial<FloatingTerminalWindow>): FloatingTerminalWindow => ({ id: 'w', serverId: 's', serverName: 'web', serverHost: 'h', n: 1, x: 0, y: 0, w: 560, h: 360, z: 31, full: false, ...over });

  it('numbers a server’s windows from the smallest free number and refuses a fourth or a tenth', () => {
    const a = { id: 's', name: 'web', host: 'h' };
    expect(openFloatingTerminal(a)).toBeNull();
    expect(openFloatingTerminal(a)).toBeNull();
    const [first, second] = floatingTerminals();
    expect([first.n, second.n]).toEqual([1, 2]);
    expect(windowTitle(first, floatingTerminals())).toBe('web · 1');
    expect([first.x, second.x, first.w, first.h]).toEqual([72, 106, 560, 360]);
    expect(second.z).toBeGreaterThan(first.z);
    expect(openFloatingTerminal(a)).toBeNull();
    expect(openFloatingTerminal(a)).toBe('web already has 3 floating windows — close one first.');
    const nine = Array.from({ length: 9 }, (_, i) => win({ id: `w${i}`, serverId: `s${i}` }));
    expect(planWindow(nine, { id: 'new', name: 'db', host: 'h' }, vp, 'x')).toBe('9 floating windows are open — close one first.');
    expect((planWindow([win({ n: 2 })], a, vp, 'x') as FloatingTerminalWindow).n).toBe(1);
  });

  it('renumbers the stacking order at 58 and keeps the order', () => {
    const r = raise([win({ id: 'a', z: 57 }), win({ id: 'b', z: 58 })], 'a', 58);
    expect(r.windows.map((w) => w.z)).toEqual([32, 31]);
    expect(r.counter).toBe(32);
  });

  it('keeps sizes within their bounds', () => {
    expect(resized(win({}), 100, 5000, vp)).toMatchObject({ w: 320, h: 844 });
    expect(fitViewport(win({ w: 900, h: 700, x: 500 }), { width: 600, height: 500 })).toMatchObject({ w: 584, h: 484, x: 500 });
    expect(fitViewport(win({ x: 2000, y: -50 }), vp)).toMatchObject({ x: 1230, y: 0 });
  });

  it('closes every window when the user signs out', () => {
    openFloatingTerminal({ id: 's', name: 'web', host: 'h' });
    closeAllFloatingWindows();
    expect(floatingTerminals()).toEqual([]);
    closeAllFloatingTerminals();
  });
});
