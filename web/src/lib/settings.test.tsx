import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ThemeSwitch } from '../components/ThemeSwitch';
import Settings from '../pages/Settings/Settings';
import { isIntegrationKindShown, readLabs, setLabs } from './features';
import {
  applyStoredAppearance,
  defaultTerminalHeight,
  readFleetView,
  readFonts,
  readMenuCollapsedDefault,
  readPollInterval,
  readSshPort,
  readTerminalFont,
  readTerminalHeight,
  readTheme,
  setFonts,
  setTheme,
} from './settings';

const root = document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root.removeAttribute('data-theme');
  root.removeAttribute('style');
});

afterEach(cleanup);

describe('stored values and their defaults', () => {
  it.each([
    { key: 'mv.theme', stored: null, read: readTheme, expected: 'dark' },
    { key: 'mv.theme', stored: 'solarized', read: readTheme, expected: 'dark' },
    { key: 'mv.theme', stored: 'rose-pine', read: readTheme, expected: 'rose-pine' },
    { key: 'mv.font.size', stored: 'xl', read: () => readFonts().size, expected: 'm' },
    { key: 'mv.font.mono', stored: 'jetbrains', read: () => readFonts().mono, expected: 'jetbrains' },
    { key: 'mv.settings.sshPort', stored: null, read: readSshPort, expected: '22' },
    { key: 'mv.settings.sshPort', stored: '', read: readSshPort, expected: '22' },
    { key: 'mv.settings.sshPort', stored: '22 ', read: readSshPort, expected: '22' },
    { key: 'mv.settings.sshPort', stored: '2222', read: readSshPort, expected: '2222' },
    { key: 'mv.settings.pollIntervalSec', stored: null, read: readPollInterval, expected: '15' },
    { key: 'mv.settings.pollIntervalSec', stored: '-5', read: readPollInterval, expected: '15' },
    { key: 'mv.settings.pollIntervalSec', stored: '30', read: readPollInterval, expected: '30' },
    { key: 'mv.settings.menuCollapsedDefault', stored: '1', read: readMenuCollapsedDefault, expected: true },
    { key: 'mv.settings.menuCollapsedDefault', stored: 'true', read: readMenuCollapsedDefault, expected: false },
    { key: 'mv.labs', stored: '1', read: readLabs, expected: true },
    { key: 'mv.labs', stored: 'on', read: readLabs, expected: false },
    { key: 'mv.fleet.view', stored: 'list', read: readFleetView, expected: 'list' },
    { key: 'mv.fleet.view', stored: 'grid', read: readFleetView, expected: 'cards' },
    { key: 'mv.terminal.font', stored: null, read: readTerminalFont, expected: 12.5 },
    { key: 'mv.terminal.font', stored: '9.5', read: readTerminalFont, expected: 12.5 },
    { key: 'mv.terminal.font', stored: '22', read: readTerminalFont, expected: 22 },
    { key: 'mv.terminal.height', stored: '239', read: () => readTerminalHeight(1000), expected: 450 },
    { key: 'mv.terminal.height', stored: '240', read: () => readTerminalHeight(1000), expected: 240 },
  ])('$key = $stored reads as $expected', ({ key, stored, read, expected }) => {
    if (stored !== null) localStorage.setItem(key, stored);
    expect(read()).toBe(expected);
  });

  it.each([
    [400, 260],
    [1000, 450],
    [2000, 620],
  ])('a %i px window gives a %i px terminal by default', (height, px) => {
    expect(defaultTerminalHeight(height)).toBe(px);
  });

  it.each([
    { kind: 'pve', labs: false, shown: true },
    { kind: 'mail', labs: false, shown: true },
    { kind: 'ai', labs: false, shown: false },
    { kind: 'ai', labs: true, shown: true },
    { kind: 'vmware', labs: true, shown: false },
    { kind: 'docker', labs: true, shown: false },
    { kind: 'gdrive', labs: true, shown: false },
  ])('integration kind $kind with Labs $labs is shown: $shown', ({ kind, labs, shown }) => {
    expect(isIntegrationKindShown(kind, labs)).toBe(shown);
  });
});

describe('changes', () => {
  it('a theme change applies at once, is stored and is announced', () => {
    const announced = vi.fn();
    window.addEventListener('mv-theme-changed', announced);
    setTheme('nord');
    window.removeEventListener('mv-theme-changed', announced);
    expect(root.dataset.theme).toBe('nord');
    expect(localStorage.getItem('mv.theme')).toBe('nord');
    expect(announced).toHaveBeenCalledTimes(1);
  });

  it('the Labs flag is stored as "1"/"0" and announced with its new value', () => {
    const seen: unknown[] = [];
    const listener = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('mv:labs', listener);
    setLabs(true);
    expect(localStorage.getItem('mv.labs')).toBe('1');
    setLabs(false);
    window.removeEventListener('mv:labs', listener);
    expect(localStorage.getItem('mv.labs')).toBe('0');
    expect(seen).toEqual([true, false]);
  });

  it('a font change stores all three choices and sets the style variables', () => {
    setFonts({ size: 'l' });
    expect([localStorage.getItem('mv.font.sans'), localStorage.getItem('mv.font.mono'), localStorage.getItem('mv.font.size')]).toEqual(['system', 'system', 'l']);
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('16px');
    setFonts({ mono: 'uimono' });
    expect(root.style.getPropertyValue('--mono')).toBe('ui-monospace, monospace');
    expect(localStorage.getItem('mv.font.size')).toBe('l');
  });

  it('start applies what is stored, falls back for unknown values and drops the legacy menu key', () => {
    localStorage.setItem('mv.theme', 'paper');
    localStorage.setItem('mv.font.sans', 'comic');
    localStorage.setItem('mv.font.size', 's');
    localStorage.setItem('mv.menu', '{"open":true}');
    applyStoredAppearance();
    expect(root.dataset.theme).toBe('paper');
    expect(root.style.getPropertyValue('--sans')).toMatch(/^ui-sans-serif, system-ui/);
    expect(root.style.getPropertyValue('--ui-font-size')).toBe('13px');
    expect(localStorage.getItem('mv.menu')).toBeNull();
  });

  it('a storage that refuses writes leaves the change working in memory', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    const announced = vi.fn();
    window.addEventListener('mv-theme-changed', announced);
    expect(() => setTheme('light')).not.toThrow();
    expect(() => setLabs(true)).not.toThrow();
    window.removeEventListener('mv-theme-changed', announced);
    expect(root.dataset.theme).toBe('light');
    expect(announced).toHaveBeenCalledTimes(1);
  });
});

describe('views of the settings', () => {
  const pressed = () => screen.getAllByRole('button', { pressed: true }).map((b) => b.getAttribute('aria-label') ?? b.textContent);

  it('the top-bar switch follows changes made here and in other windows', () => {
    render(<ThemeSwitch />);
    expect(pressed()).toEqual(['Dark']);
    act(() => setTheme('contrast'));
    expect(pressed()).toEqual(['Contrast']);
    act(() => {
      localStorage.setItem('mv.theme', 'nord');
      window.dispatchEvent(new StorageEvent('storage', { key: 'mv.theme' }));
    });
    expect(screen.queryAllByRole('button', { pressed: true })).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Light' }));
    expect(localStorage.getItem('mv.theme')).toBe('light');
  });

  it('opening Settings stores the shown General values, and an emptied field stores an empty text', () => {
    render(<Settings />);
    expect([localStorage.getItem('mv.settings.sshPort'), localStorage.getItem('mv.settings.pollIntervalSec'), localStorage.getItem('mv.settings.menuCollapsedDefault')]).toEqual(['22', '30', '0']);
    expect(readPollInterval()).toBe('30');

    fireEvent.change(screen.getByLabelText('Default SSH port'), { target: { value: '' } });
    expect(localStorage.getItem('mv.settings.sshPort')).toBe('');
    expect(readSshPort()).toBe('22');

    fireEvent.click(screen.getByRole('tab', { name: 'General' }));
    fireEvent.click(screen.getByRole('switch', { name: 'Collapse menu by default' }));
    expect(localStorage.getItem('mv.settings.menuCollapsedDefault')).toBe('1');
  });

  it('opening Settings keeps values stored before', () => {
    localStorage.setItem('mv.settings.sshPort', '2200');
    localStorage.setItem('mv.settings.pollIntervalSec', '');
    render(<Settings />);
    expect(screen.getByLabelText<HTMLInputElement>('Default SSH port').value).toBe('2200');
    expect(localStorage.getItem('mv.settings.pollIntervalSec')).toBe('');
  });

  it('the theme swatches and the Labs switch act on the stored settings', () => {
    render(<Settings />);
    fireEvent.click(screen.getByRole('radio', { name: /Gruvbox Dark/ }));
    expect(localStorage.getItem('mv.theme')).toBe('gruvbox-dark');
    expect(screen.getByRole('radio', { name: /Gruvbox Dark/ }).getAttribute('aria-checked')).toBe('true');
    expect(screen.getByRole('tab', { name: /Appearance/ }).textContent).toContain('gruvbox-dark');
    // The swatches are one Tab stop, the chosen one; an arrow chooses the next, End the last.
    const radios = () => screen.getAllByRole('radio');
    expect(radios().filter((r) => r.tabIndex === 0)).toEqual([screen.getByRole('radio', { name: /Gruvbox Dark/ })]);
    const at = radios().findIndex((r) => r.getAttribute('aria-checked') === 'true');
    radios()[at].focus();
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(radios()[at + 1]);
    expect(radios()[at + 1].getAttribute('aria-checked')).toBe('true');
    expect(localStorage.getItem('mv.theme')).toBe(radios()[at + 1].dataset.themeId);
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(radios()[0]);
    expect(radios().map((r) => r.tabIndex).filter((t) => t === 0)).toHaveLength(1);

    fireEvent.click(screen.getByRole('tab', { name: /Labs/ }));
    expect(screen.getByRole('radio', { name: /Gruvbox Dark/, hidden: true }).closest('[role=tabpanel]')?.hasAttribute('hidden')).toBe(true);
    fireEvent.click(screen.getByRole('switch', { name: 'Experimental integrations' }));
    expect(localStorage.getItem('mv.labs')).toBe('1');
    expect(screen.getByRole('tab', { name: /Labs/ }).textContent).toContain('On');
  });
});
