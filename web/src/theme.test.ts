// @vitest-environment node
/// <reference types="node" />
// Text contrast in the themes, read from the style sheets themselves: every
// text tone on every surface it is drawn on reads at 4.5:1 (WCAG AA), and no
// rule colours text with a tone that is only meant for fills and lines.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = fileURLToPath(new URL('.', import.meta.url));
const styles = readFileSync(join(src, 'styles.css'), 'utf8');

function sheets(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sheets(path);
    return name.endsWith('.css') ? [path] : [];
  });
}

/** Each theme's own variables; the dark block is also the root's, the base every theme falls back on. */
function themes(css: string): Map<string, Record<string, string>> {
  const found = new Map<string, Record<string, string>>();
  for (const m of css.matchAll(/\[data-theme='([\w-]+)'\]\s*\{([^}]*)\}/g)) {
    const vars: Record<string, string> = {};
    for (const v of m[2].matchAll(/(--[\w-]+):\s*([^;]+);/g)) vars[v[1]] = v[2].trim();
    found.set(m[1], vars);
  }
  return found;
}

type Rgb = [number, number, number];
const all = themes(styles);

function resolve(theme: string, name: string, depth = 0): string {
  const value = all.get(theme)?.[name] ?? all.get('dark')?.[name];
  if (value === undefined || depth > 8) throw new Error(`${theme}: no ${name}`);
  const ref = /^var\((--[\w-]+)\)$/.exec(value);
  return ref ? resolve(theme, ref[1], depth + 1) : value;
}

/** A colour as drawn: a tint (rgb with an alpha) is laid over the surface beneath it. */
function colour(theme: string, name: string, under?: Rgb): Rgb {
  const value = resolve(theme, name);
  const hex = /^#([0-9a-f]{6})$/i.exec(value);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)) as Rgb;
  const rgba = /^rgb\((\d+) (\d+) (\d+) \/ (\d+)%\)$/.exec(value);
  if (!rgba || !under) throw new Error(`${theme}: ${name} is ${value}`);
  const a = Number(rgba[4]) / 100;
  return [1, 2, 3].map((i, k) => Number(rgba[i]) * a + under[k] * (1 - a)) as Rgb;
}

function luminance(c: Rgb): number {
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function ratio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const SURFACES = ['--bg', '--bg2', '--panel', '--panel2'];
const TINTED = [
  ['--cy-tx', '--cy-soft'],
  ['--am-tx', '--am-soft'],
  ['--ok-tx', '--ok-soft'],
  ['--bad-tx', '--bad-soft'],
];

/** [text, surface, tint over the surface or null, least ratio]. */
function pairs(): [string, string, string | null, number][] {
  const list: [string, string, string | null, number][] = [];
  for (const surface of SURFACES) {
    for (const text of ['--tx', '--mut', ...TINTED.map(([t]) => t)]) list.push([text, surface, null, 4.5]);
    for (const [text, tint] of TINTED) list.push([text, surface, tint, 4.5]);
    list.push(['--mut', surface, '--cy-soft', 4.5]);
    // The focus ring and the pressed switch are parts of controls: 3:1 against what surrounds them.
    list.push(['--cy', surface, null, 3]);
  }
  list.push(['--on-primary', '--primary', null, 4.5]);
  // The danger button and the bell's count.
  list.push(['--on-bad', '--bad', null, 4.5]);
  // The dark-on-light button of the sign-in screen.
  list.push(['--bg', '--tx', null, 4.5]);
  return list;
}

describe('theme contrast', () => {
  it.each(['dark', 'light', 'contrast', 'midnight', 'nord', 'solarized-dark', 'solarized-light', 'dracula', 'gruvbox-dark', 'ocean', 'rose-pine', 'paper'])('%s: every text tone reads at 4.5:1 on every surface', (theme) => {
    const low: string[] = [];
    for (const [text, surface, tint, least] of pairs()) {
      const ground = colour(theme, surface);
      const back = tint ? colour(theme, tint, ground) : ground;
      const r = ratio(colour(theme, text, back), back);
      if (r < least) low.push(`${text} on ${tint ? `${tint} over ` : ''}${surface}: ${r.toFixed(2)}`);
    }
    expect(low).toEqual([]);
  });

  it('finds the figures it was written for', () => {
    // The dark base's dim tone on its second background, the measure the rules above guard.
    expect(ratio(colour('dark', '--dim'), colour('dark', '--bg2'))).toBeCloseTo(3.46, 2);
  });

  it('colours text only with the readable tones', () => {
    const readable = new Set(['--tx', '--mut', '--cy-tx', '--am-tx', '--ok-tx', '--bad-tx', '--on-primary', '--on-bad', '--bg']);
    // Forced colours' own palette, which the system keeps readable.
    const system = /^(Canvas|CanvasText|Highlight|HighlightText|SelectedItem|SelectedItemText|ButtonFace|ButtonText|GrayText|LinkText)$/;
    // A fixed colour is only for text on a fixed ground: the remote desktop's black pane.
    const fixedGround: Record<string, Rgb> = { '.rdp-connecting': [0, 0, 0], '.vnc-note': [0, 0, 0] };
    const wrong: string[] = [];
    for (const path of sheets(src)) {
      const css = readFileSync(path, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
      for (const rule of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
        const selector = rule[1].trim();
        for (const m of rule[2].matchAll(/(?:^|[^-\w])color:\s*([^;]+)/g)) {
          const value = m[1].replace(/\s*!important\s*$/, '').trim();
          const ref = /^var\((--[\w-]+)\)$/.exec(value);
          const hex = /^#([0-9a-f]{3})$/i.exec(value);
          const ground = fixedGround[selector];
          const fixedOk = hex && ground && ratio(hex[1].split('').map((d) => parseInt(d + d, 16)) as Rgb, ground) >= 4.5;
          const fine = ref ? readable.has(ref[1]) : system.test(value) || /^(inherit|currentColor|transparent)$/i.test(value) || fixedOk;
          if (!fine) wrong.push(`${path.slice(src.length)} ${selector}: color: ${value}`);
        }
      }
    }
    expect(wrong).toEqual([]);
  });
});
