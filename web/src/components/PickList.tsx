// A long list of checkboxes to pick targets from (servers, zones): a filter
// over it and "Select all" for what the filter shows, so that a few keys
// find the targets and the form's own buttons stay near.
import { useId, useMemo, useState, type ReactNode } from 'react';
import { VirtualList } from './VirtualList';

export interface PickItem {
  id: string;
  /** What the filter matches, besides the shown text. */
  text: string;
}

export interface PickListProps<T extends PickItem> {
  items: readonly T[];
  selected: readonly string[];
  onChange: (ids: string[]) => void;
  /** What the items are, for the filter's and the list's names ("servers"). */
  noun: string;
  /** One item's text beside its checkbox. */
  render: (item: T) => ReactNode;
  className?: string;
  lineClassName?: string;
  lanes?: { min: number; gap: number };
  role?: string;
}

export function matches(text: string, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  const hay = text.toLowerCase();
  return words.every((w) => hay.includes(w));
}

export function PickList<T extends PickItem>({ items, selected, onChange, noun, render, className, lineClassName, lanes, role }: PickListProps<T>) {
  const [filter, setFilter] = useState('');
  const id = useId();
  const shown = useMemo(() => (filter.trim() ? items.filter((x) => matches(x.text, filter)) : items), [items, filter]);
  const chosen = new Set(selected);
  const allShown = shown.length > 0 && shown.every((x) => chosen.has(x.id));
  const toggle = (itemId: string, on: boolean) => onChange(on ? [...selected.filter((x) => x !== itemId), itemId] : selected.filter((x) => x !== itemId));
  const selectShown = () => {
    const next = new Set(selected);
    for (const x of shown) {
      if (allShown) next.delete(x.id);
      else next.add(x.id);
    }
    onChange([...next]);
  };
  return (
    <div className="pick-list">
      <div className="pick-list-bar">
        <input
          type="search"
          id={`${id}-filter`}
          value={filter}
          placeholder="Filter"
          aria-label={`Filter ${noun}`}
          aria-controls={`${id}-list`}
          onChange={(e) => setFilter(e.target.value)}
          // Enter in the filter finds; it does not submit the form around it.
          onKeyDown={(e) => e.key === 'Enter' && e.preventDefault()}
        />
        <button type="button" className="btn btn-small" aria-pressed={allShown} disabled={shown.length === 0} onClick={selectShown}>
          Select all
        </button>
        <span className="pick-list-count">
          {filter.trim() ? `${shown.length} of ${items.length} shown` : ''}
        </span>
      </div>
      <VirtualList
        className={className}
        lineClassName={lineClassName}
        lanes={lanes}
        listProps={{ role: role ?? 'group', 'aria-label': noun[0].toUpperCase() + noun.slice(1), id: `${id}-list` } as never}
        count={shown.length}
        itemKey={(i) => shown[i].id}
        estimate={24}
        gap={4}
        item={(i) => {
          const x = shown[i];
          return (
            <label className="check">
              <input type="checkbox" checked={chosen.has(x.id)} onChange={(e) => toggle(x.id, e.target.checked)} />
              <span>{render(x)}</span>
            </label>
          );
        }}
      />
    </div>
  );
}
