// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { decodeFrame, desktopSizeProblem, mapToCanvas, vncButtons, vncKeysym, wheelMasks } from './VncPane';

describe('VNC input mapping', () => {
  it.each([
    ['Enter', 65293], ['Backspace', 65288], ['Tab', 65289], ['Escape', 65307], ['Delete', 65535],
    ['ArrowLeft', 65361], ['ArrowUp', 65362], ['ArrowRight', 65363], ['ArrowDown', 65364],
    ['Home', 65360], ['End', 65367], ['PageUp', 65365], ['PageDown', 65366],
    ['Shift', 65505], ['Control', 65507], ['Alt', 65513], ['Meta', 65511], ['CapsLock', 65509],
    ['F1', 65470], ['F12', 65481], ['a', 97], ['é', 233], [' ', 32],
    ['Dead', 0], ['PrintScreen', 0], ['F13', 0],
  ])('key %s gives keysym %i', (key, sym) => {
    expect(vncKeysym(key)).toBe(sym);
  });

  it.each([
    [0, 0], [1, 1], [4, 2], [2, 4], [7, 7], [8, 0], [16 | 1, 1],
  ])('browser buttons %i give the RFB mask %i', (browser, mask) => {
    expect(vncButtons(browser)).toBe(mask);
  });

  it('a wheel notch up sends 8 then 0, anything else 16 then 0', () => {
    expect(wheelMasks(-3)).toEqual([8, 0]);
    expect(wheelMasks(3)).toEqual([16, 0]);
    expect(wheelMasks(0)).toEqual([16, 0]);
  });

  it('positions map onto canvas pixels and stay inside it', () => {
    expect(mapToCanvas(150, 100, 200, 800)).toBe(200);
    expect(mapToCanvas(50, 100, 200, 800)).toBe(0);
    expect(mapToCanvas(400, 100, 200, 800)).toBe(799);
  });

  it('frames are drawn opaque whatever the unused fourth byte holds', () => {
    expect(Array.from(decodeFrame(btoa('\x03\x02\x01\x00\x07\x06\x05\x08')))).toEqual([3, 2, 1, 255, 7, 6, 5, 255]);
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
