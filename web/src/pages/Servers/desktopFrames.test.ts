// @vitest-environment node
// Remote desktop updates drawn once per frame: what is skipped and what never is.
import { describe, expect, it } from 'vitest';
import { DesktopFrames, type DesktopUpdate } from './desktopFrames';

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
