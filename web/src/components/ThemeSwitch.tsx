import type { ReactNode } from 'react';
import { useTheme } from '../lib/hooks';
import { IconContrast, IconMoon, IconSun } from './icons';

const QUICK: { id: string; label: string; icon: ReactNode }[] = [
  { id: 'light', label: 'Light', icon: <IconSun /> },
  { id: 'dark', label: 'Dark', icon: <IconMoon /> },
  { id: 'contrast', label: 'Contrast', icon: <IconContrast /> },
];

export function ThemeSwitch() {
  const [theme, setTheme] = useTheme();
  return (
    <div className="theme-switch" role="group" aria-label="Theme">
      {QUICK.map((q) => (
        <button key={q.id} type="button" className="icon-btn" title={q.label} aria-label={q.label} aria-pressed={theme === q.id} onClick={() => setTheme(q.id)}>
          {q.icon}
        </button>
      ))}
    </div>
  );
}
