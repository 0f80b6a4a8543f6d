// @vitest-environment node
// A remote desktop's canvas: which sizes and frames are taken, and updates
// drawn once per frame, what is skipped and what never is.
import { describe, expect, it } from 'vitest';
import { DesktopFrames, decodePixels, desktopSizeProblem, framePixels, type DesktopUpdate } from './desktopFrames';

const px = (name: string, x: number, y: number, w: number, h: number): DesktopUpdate => ({ kind: 'pixels', x, y, w, h, data: name });
const copy = (dx: number, dy: number, sx: number, sy: number, w: number, h: number): DesktopUpdate => ({ kind: 'copy', dx, dy, sx, sy, w, h });
const named = (u: DesktopUpdate) => (u.kind === 'pixels' ? u.data : `copy ${u.sx},${u.sy}->${u.dx},${u.dy}`);

function rig() {
  const frames: (() => void)[] = [];
  const draws: string[][] = [];
  const q = new DesktopFrames(
    (updates) => draws.push(updates.map(named)),
    (work) => (frames.push(work), () => frames.splice(frames.indexOf(work), 1)),
  );
  const frame = () => frames.splice(0).forEach((f) => f());
  return { q, frames, draws, frame };
}

describe('desktop updates per frame', () => {
  it.each<[string, DesktopUpdate[], string[]]>([
    ['a full frame supersedes the full frame and damage before it', [px('full1', 0, 0, 800, 600), px('dmg', 10, 10, 20, 20), px('full2', 0, 0, 800, 600)], ['full2']],
    ['damage not wholly covered stays, in order', [px('a', 0, 0, 100, 100), px('b', 50, 50, 100, 100), px('c', 0, 0, 100, 100)], ['b', 'c']],
    ['damage after a full frame is drawn over it', [px('full', 0, 0, 800, 600), px('dmg', 10, 10, 20, 20)], ['full', 'dmg']],
    ['pixels a copy may read are kept', [px('a', 0, 0, 100, 100), copy(200, 0, 0, 0, 100, 100), px('b', 0, 0, 100, 100), px('c', 0, 0, 100, 100)], ['a', 'copy 0,0->200,0', 'c']],
    ['empty rectangles are nothing', [px('a', 0, 0, 0, 10), copy(0, 0, 0, 0, 10, 0)], []],
  ])('%s', (_, updates, drawn) => {
    const { q, draws, frame } = rig();
    for (const u of updates) q.push(u);
    expect(draws).toEqual([]);
    frame();
    expect(draws).toEqual(drawn.length ? [drawn] : []);
  });

  it('draws once per frame and forgets what waited for a canvas that was replaced', () => {
    const { q, frames, draws, frame } = rig();
    q.push(px('old', 0, 0, 10, 10));
    q.reset();
    expect(frames).toHaveLength(0);
    q.push(px('a', 0, 0, 10, 10));
    q.push(px('b', 20, 0, 10, 10));
    expect(frames).toHaveLength(1);
    frame();
    q.push(px('c', 0, 0, 10, 10));
    frame();
    expect(draws).toEqual([['a', 'b'], ['c']]);
    q.close();
    q.push(px('late', 0, 0, 10, 10));
    frame();
    expect(draws).toHaveLength(2);
  });
});

describe('announced desktop sizes', () => {
  it.each<[unknown, unknown, boolean]>([
    [16384, 16384, true], [0, 0, true], [1280, 800, true],
    [16385, 2, false], [2, 65535, false], [Number.NaN, 10, false], [Infinity, 10, false], [-1, 10, false], ['800', 600, false],
  ])('%s × %s can be drawn: %s', (w, h, drawable) => {
    expect(desktopSizeProblem('VNC', w, h) === null).toBe(drawable);
  });
});

describe('frames as they enter', () => {
  const bytes = (n: number) => btoa('\x01'.repeat(n));
  it.each<[string, { x: number; y: number; w: number; h: number; data: string }, boolean]>([
    ['exact: w·h·4 bytes', { x: 0, y: 0, w: 2, h: 3, data: bytes(24) }, true],
    ['exact, one byte of padding', { x: 5, y: 7, w: 1, h: 1, data: bytes(4) }, true],
    ['short by a byte', { x: 0, y: 0, w: 2, h: 3, data: bytes(23) }, false],
    ['short by a pixel', { x: 0, y: 0, w: 2, h: 3, data: bytes(20) }, false],
    ['long by a byte', { x: 0, y: 0, w: 2, h: 3, data: bytes(25) }, false],
    ['long by a row', { x: 0, y: 0, w: 2, h: 3, data: bytes(32) }, false],
    ['zero width', { x: 0, y: 0, w: 0, h: 3, data: '' }, false],
    ['zero height', { x: 0, y: 0, w: 2, h: 0, data: '' }, false],
    ['zero size with data', { x: 0, y: 0, w: 0, h: 0, data: bytes(4) }, false],
    ['a fraction of a pixel', { x: 0, y: 0, w: 0.5, h: 8, data: bytes(16) }, false],
    ['a position that is no number', { x: Number.NaN, y: 0, w: 1, h: 1, data: bytes(4) }, false],
    ['data cut inside a base64 group', { x: 0, y: 0, w: 1, h: 1, data: bytes(4).slice(0, 7) }, false],
  ])('%s: taken %s', (_, frame, taken) => {
    const u = framePixels(frame);
    expect(u !== null).toBe(taken);
    if (u) expect(u).toEqual({ kind: 'pixels', ...frame });
  });

  it('decodes a frame opaque only where the fourth byte carries no colour, and refuses what is not base64', () => {
    const data = btoa('\x03\x02\x01\x00\x07\x06\x05\x08');
    expect(Array.from(decodePixels(data, true)!)).toEqual([3, 2, 1, 255, 7, 6, 5, 255]);
    expect(Array.from(decodePixels(data, false)!)).toEqual([3, 2, 1, 0, 7, 6, 5, 8]);
    expect(decodePixels('A*==', false)).toBeNull();
  });
});
