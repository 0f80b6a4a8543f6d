// The terminal's pure parts: held output, the width gate, font keys, the
// connection header's state line, and the floating windows' rules.
import { afterEach, describe, expect, it } from 'vitest';
import { closeAllFloatingTerminals, floatingTerminals, openFloatingTerminal, planWindow, raise, resetFloatingTerminalsForTests, resized, fitViewport, windowTitle, type FloatingTerminalWindow } from '../../shell/floatingTerminals';
import { closeAllFloatingWindows } from '../../shell/floating';
import { connectKeyOf, elapsed, stateLine } from './TerminalPanel';
import { TerminalOutputBuffer, WidthGate, fontKeyChange } from './TerminalView';
import type { Server } from './model';

describe('held output', () => {
  it('keeps only the session it attaches to, in order, and at most 64 KiB', () => {
    const out: string[] = [];
    const b = new TerminalOutputBuffer((d) => out.push(d));
    b.push({ sessionId: 'other', data: 'not mine' });
    b.push({ sessionId: 't1', data: 'x'.repeat(70000) });
    b.push({ sessionId: 't1', data: 'banner' });
    b.attach('t1');
    expect(out.join('').length).toBe(65536);
    expect(out.join('').endsWith('banner')).toBe(true);
    b.push({ sessionId: 'other', data: 'late' });
    b.push({ sessionId: 't1', data: '$ ' });
    b.close();
    b.push({ sessionId: 't1', data: 'after close' });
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
