// Appearance and interface defaults live in the web view's local storage,
// never in the core. Every reader falls back to the default for a value it
// does not recognise, so a hand-edited or stale key can never break a view.
import { readKey, removeKey, writeKey } from './storage';

export const KEYS = {
  theme: 'mv.theme',
  fontSans: 'mv.font.sans',
  fontMono: 'mv.font.mono',
  fontSize: 'mv.font.size',
  sshPort: 'mv.settings.sshPort',
  pollInterval: 'mv.settings.pollIntervalSec',
  menuCollapsedDefault: 'mv.settings.menuCollapsedDefault',
  labs: 'mv.labs',
  session: 'mv.session',
  cardPrefix: 'mv.card.',
  fleetView: 'mv.fleet.view',
  terminalFont: 'mv.terminal.font',
  terminalHeight: 'mv.terminal.height',
  terminalReader: 'mv.terminal.screenReader',
  legacyMenu: 'mv.menu',
} as const;

export const EVENTS = {
  theme: 'mv-theme-changed',
  labs: 'mv:labs',
  terminalFont: 'mv-terminal-font',
  terminalReader: 'mv-terminal-screen-reader',
  fleetSummary: 'mv-fleet-summary',
} as const;

// ---- themes ---------------------------------------------------------------

export interface Theme {
  id: string;
  label: string;
  scheme: 'dark' | 'light';
  bg: string;
  panel: string;
  accent: string;
  text: string;
}

export const THEMES: readonly Theme[] = [
  { id: 'dark', label: 'Dark', scheme: 'dark', bg: '#0a0d11', panel: '#11161c', accent: '#4cc9e0', text: '#e7ebf0' },
  { id: 'light', label: 'Light', scheme: 'light', bg: '#f5f7fa', panel: '#ffffff', accent: '#0c8fb0', text: '#16202e' },
  { id: 'contrast', label: 'Contrast', scheme: 'dark', bg: '#000000', panel: '#0b0b0d', accent: '#5fddff', text: '#ffffff' },
  { id: 'midnight', label: 'Midnight', scheme: 'dark', bg: '#05070d', panel: '#0b0f1a', accent: '#5ac8fa', text: '#eef1f8' },
  { id: 'nord', label: 'Nord', scheme: 'dark', bg: '#2e3440', panel: '#343d4d', accent: '#88c0d0', text: '#e5e9f0' },
  { id: 'solarized-dark', label: 'Solarized Dark', scheme: 'dark', bg: '#002b36', panel: '#073642', accent: '#2aa198', text: '#93a1a1' },
  { id: 'solarized-light', label: 'Solarized Light', scheme: 'light', bg: '#fdf6e3', panel: '#fffcf3', accent: '#2aa198', text: '#586e75' },
  { id: 'dracula', label: 'Dracula', scheme: 'dark', bg: '#282a36', panel: '#313344', accent: '#8be9fd', text: '#f8f8f2' },
  { id: 'gruvbox-dark', label: 'Gruvbox Dark', scheme: 'dark', bg: '#282828', panel: '#3c3836', accent: '#8ec07c', text: '#ebdbb2' },
  { id: 'ocean', label: 'Ocean', scheme: 'dark', bg: '#1b2b34', panel: '#343d46', accent: '#5fb3b3', text: '#cdd3de' },
  { id: 'rose-pine', label: 'Rosé Pine', scheme: 'dark', bg: '#191724', panel: '#26233a', accent: '#9ccfd8', text: '#e0def4' },
  { id: 'paper', label: 'Paper', scheme: 'light', bg: '#f7f3ea', panel: '#fffdf8', accent: '#0d7d8c', text: '#2b2417' },
];

export const DEFAULT_THEME = 'dark';

export function isThemeId(value: unknown): value is string {
  return typeof value === 'string' && THEMES.some((t) => t.id === value);
}

export function readTheme(): string {
  const stored = readKey(KEYS.theme);
  return isThemeId(stored) ? stored : DEFAULT_THEME;
}

export function applyTheme(id: string): void {
  document.documentElement.setAttribute('data-theme', isThemeId(id) ? id : DEFAULT_THEME);
}

export function setTheme(id: string): void {
  const theme = isThemeId(id) ? id : DEFAULT_THEME;
  applyTheme(theme);
  writeKey(KEYS.theme, theme);
  window.dispatchEvent(new Event(EVENTS.theme));
}

// ---- fonts ----------------------------------------------------------------

export interface FontOption {
  id: string;
  label: string;
  value: string;
}

const SYSTEM_SANS = 'ui-sans-serif, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
const SYSTEM_MONO = 'ui-monospace, "SF Mono", "JetBrains Mono", Menlo, Consolas, monospace';

export const SANS_FONTS: readonly FontOption[] = [
  { id: 'system', label: 'System (default)', value: SYSTEM_SANS },
  { id: 'inter', label: 'Inter', value: `"Inter", ${SYSTEM_SANS}` },
  { id: 'sf', label: 'SF Pro', value: `-apple-system, "SF Pro Text", "SF Pro Display", ${SYSTEM_SANS}` },
  { id: 'segoe', label: 'Segoe UI', value: `"Segoe UI", ${SYSTEM_SANS}` },
  { id: 'roboto', label: 'Roboto', value: `"Roboto", ${SYSTEM_SANS}` },
];

export const MONO_FONTS: readonly FontOption[] = [
  { id: 'system', label: 'System (default)', value: SYSTEM_MONO },
  { id: 'sfmono', label: 'SF Mono', value: `"SF Mono", ${SYSTEM_MONO}` },
  { id: 'jetbrains', label: 'JetBrains Mono', value: `"JetBrains Mono", ${SYSTEM_MONO}` },
  { id: 'menlo', label: 'Menlo', value: `"Menlo", ${SYSTEM_MONO}` },
  { id: 'consolas', label: 'Consolas', value: `"Consolas", ${SYSTEM_MONO}` },
  { id: 'uimono', label: 'ui-monospace', value: 'ui-monospace, monospace' },
];

export const FONT_SIZES: readonly FontOption[] = [
  { id: 's', label: 'S · 13px', value: '13px' },
  { id: 'm', label: 'M · 14.5px (default)', value: '14.5px' },
  { id: 'l', label: 'L · 16px', value: '16px' },
];

export interface Fonts {
  sans: string;
  mono: string;
  size: string;
}

export const DEFAULT_FONTS: Fonts = { sans: 'system', mono: 'system', size: 'm' };

function pick(options: readonly FontOption[], stored: string | null, fallback: string): string {
  return options.some((o) => o.id === stored) ? (stored as string) : fallback;
}

function optionValue(options: readonly FontOption[], id: string): string {
  return (options.find((o) => o.id === id) ?? options[0]).value;
}

export function readFonts(): Fonts {
  return {
    sans: pick(SANS_FONTS, readKey(KEYS.fontSans), DEFAULT_FONTS.sans),
    mono: pick(MONO_FONTS, readKey(KEYS.fontMono), DEFAULT_FONTS.mono),
    size: pick(FONT_SIZES, readKey(KEYS.fontSize), DEFAULT_FONTS.size),
  };
}

export function applyFonts(fonts: Fonts): void {
  const root = document.documentElement.style;
  root.setProperty('--sans', optionValue(SANS_FONTS, fonts.sans));
  root.setProperty('--mono', optionValue(MONO_FONTS, fonts.mono));
  root.setProperty('--ui-font-size', (FONT_SIZES.find((o) => o.id === fonts.size) ?? FONT_SIZES[1]).value);
}

/** Changes any of the three fonts; all three are stored so the set stays whole. */
export function setFonts(change: Partial<Fonts>): Fonts {
  const current = readFonts();
  const next: Fonts = {
    sans: pick(SANS_FONTS, change.sans ?? current.sans, current.sans),
    mono: pick(MONO_FONTS, change.mono ?? current.mono, current.mono),
    size: pick(FONT_SIZES, change.size ?? current.size, current.size),
  };
  applyFonts(next);
  writeKey(KEYS.fontSans, next.sans);
  writeKey(KEYS.fontMono, next.mono);
  writeKey(KEYS.fontSize, next.size);
  return next;
}

/** Runs before the first paint so the page never flashes the wrong theme. */
export function applyStoredAppearance(): void {
  applyTheme(readTheme());
  applyFonts(readFonts());
  removeKey(KEYS.legacyMenu);
}

// ---- general defaults -------------------------------------------------------

const DIGITS = /^\d+$/;

export function readSshPort(): string {
  const stored = readKey(KEYS.sshPort);
  return stored !== null && DIGITS.test(stored) ? stored : '22';
}

export function readPollInterval(): string {
  const stored = readKey(KEYS.pollInterval);
  return stored !== null && DIGITS.test(stored) ? stored : '15';
}

export function readMenuCollapsedDefault(): boolean {
  return readKey(KEYS.menuCollapsedDefault) === '1';
}

/** General values are stored exactly as typed: an emptied field stores "". */
export function writeGeneral(key: typeof KEYS.sshPort | typeof KEYS.pollInterval | typeof KEYS.menuCollapsedDefault, value: string): void {
  writeKey(key, value);
}

// ---- cards, fleet view, terminal -----------------------------------------

export function readCardOpen(id: string, defaultOpen: boolean): boolean {
  const stored = readKey(KEYS.cardPrefix + id);
  if (stored === '1') return true;
  if (stored === '0') return false;
  return defaultOpen;
}

export function writeCardOpen(id: string, open: boolean): void {
  writeKey(KEYS.cardPrefix + id, open ? '1' : '0');
}

export type FleetView = 'list' | 'cards';

export function readFleetView(): FleetView {
  return readKey(KEYS.fleetView) === 'list' ? 'list' : 'cards';
}

export function writeFleetView(view: FleetView): void {
  writeKey(KEYS.fleetView, view);
}

export const TERMINAL_FONT_DEFAULT = 12.5;

export function isTerminalFont(size: number): boolean {
  return Number.isFinite(size) && size >= 10 && size <= 22;
}

export function readTerminalFont(): number {
  const stored = readKey(KEYS.terminalFont);
  const size = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return isTerminalFont(size) ? size : TERMINAL_FONT_DEFAULT;
}

export function setTerminalFont(size: number): void {
  if (!isTerminalFont(size)) return;
  writeKey(KEYS.terminalFont, String(size));
  window.dispatchEvent(new Event(EVENTS.terminalFont));
}

/** Whether terminals keep a buffer screen readers read as lines, new output announced (it costs drawing time). */
export function readTerminalReader(): boolean {
  return readKey(KEYS.terminalReader) === '1';
}

export function setTerminalReader(on: boolean): void {
  writeKey(KEYS.terminalReader, on ? '1' : '0');
  window.dispatchEvent(new Event(EVENTS.terminalReader));
}

export function defaultTerminalHeight(windowHeight: number): number {
  return Math.min(620, Math.max(260, Math.floor(windowHeight * 0.45)));
}

export function readTerminalHeight(windowHeight: number = window.innerHeight): number {
  const stored = readKey(KEYS.terminalHeight);
  const px = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return Number.isFinite(px) && px >= 240 ? px : defaultTerminalHeight(windowHeight);
}

/** Left unguarded: the resize handle holds the live height itself and only persists it here. */
export function writeTerminalHeight(px: number): void {
  window.localStorage.setItem(KEYS.terminalHeight, String(Math.round(px)));
}
