// Views of stored settings: each reads the value again when a view in this
// window announces a change, and on "storage" for changes made by other windows.
import { useEffect, useState } from 'react';
import { EVENTS, KEYS, readFonts, readTheme, setFonts, setTheme, type Fonts } from './settings';
import { readLabs, setLabs } from './features';

function useStored<T>(read: () => T, event: string, key: string | readonly string[]): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    const keys = typeof key === 'string' ? [key] : key;
    const refresh = () => setValue(read());
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || keys.includes(e.key)) refresh();
    };
    window.addEventListener(event, refresh);
    window.addEventListener('storage', onStorage);
    refresh();
    return () => {
      window.removeEventListener(event, refresh);
      window.removeEventListener('storage', onStorage);
    };
    // read, event and key are module constants at every call site: this runs once
  }, [read, event, key]);
  return value;
}

export function useTheme(): [string, (id: string) => void] {
  return [useStored(readTheme, EVENTS.theme, KEYS.theme), setTheme];
}

export function useLabs(): [boolean, (on: boolean) => void] {
  return [useStored(readLabs, EVENTS.labs, KEYS.labs), setLabs];
}

/** Fonts have no window event of their own; only Settings changes them. */
export function useFonts(): [Fonts, (change: Partial<Fonts>) => void] {
  const [fonts, setLocal] = useState(readFonts);
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === null || e.key.startsWith('mv.font.')) setLocal(readFonts());
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  return [fonts, (change) => setLocal(setFonts(change))];
}
