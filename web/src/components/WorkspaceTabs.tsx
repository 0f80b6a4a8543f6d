import { useRef, type KeyboardEvent, type ReactNode } from 'react';
import { Boundary } from './Boundary';

export type BadgeTone = 'ok' | 'warn' | 'bad';

export interface WorkspaceTab {
  id: string;
  label: string;
  badge?: ReactNode;
  tone?: BadgeTone;
  info?: ReactNode;
}

export interface WorkspaceTabsProps {
  tabs: readonly WorkspaceTab[];
  active: string;
  onChange: (id: string) => void;
  label: string;
  idPrefix?: string;
}

/** Where a key press moves the selection, or null for keys the strip ignores. */
export function nextTabIndex(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'ArrowRight':
      return (index + 1) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

export function WorkspaceTabs({ tabs, active, onChange, label, idPrefix }: WorkspaceTabsProps) {
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const activeIndex = Math.max(0, tabs.findIndex((t) => t.id === active));
  const activeTab = tabs[activeIndex];

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const next = nextTabIndex(e.key, activeIndex, tabs.length);
    if (next === null) return;
    e.preventDefault();
    onChange(tabs[next].id);
    buttons.current[next]?.focus();
  };

  return (
    <div className="wtabs">
      <div className="wtabs-strip" role="tablist" aria-label={label}>
        {tabs.map((tab, i) => {
          const selected = i === activeIndex;
          return (
            <button
              key={tab.id}
              ref={(el) => {
                buttons.current[i] = el;
              }}
              type="button"
              role="tab"
              id={idPrefix ? `${idPrefix}-tab-${tab.id}` : undefined}
              aria-controls={idPrefix ? `${idPrefix}-panel-${tab.id}` : undefined}
              aria-selected={selected}
              tabIndex={selected ? 0 : -1}
              className={`wtab${selected ? ' active' : ''}`}
              onClick={() => onChange(tab.id)}
              onKeyDown={onKeyDown}
            >
              <span>{tab.label}</span>
              {tab.badge !== undefined && tab.badge !== null ? <span className={`badge${tab.tone ? ` badge-${tab.tone}` : ''}`}>{tab.badge}</span> : null}
            </button>
          );
        })}
      </div>
      {activeTab?.info ? <div className="wtabs-info" role="status">{activeTab.info}</div> : null}
    </div>
  );
}

export function TabPanel({ id, idPrefix, active, label, children }: { id: string; idPrefix?: string; active: boolean; label: string; children: ReactNode }) {
  return (
    <div
      role="tabpanel"
      id={idPrefix ? `${idPrefix}-panel-${id}` : undefined}
      aria-labelledby={idPrefix ? `${idPrefix}-tab-${id}` : undefined}
      aria-label={idPrefix ? undefined : label}
      hidden={!active}
    >
      <Boundary>{children}</Boundary>
    </div>
  );
}
