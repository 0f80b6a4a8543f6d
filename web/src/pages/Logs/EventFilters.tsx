// The events' filters: categories, the lowest severity, a search over title
// and body (applied once typing pauses) and, on a team host, who did it.
import { useEffect, useMemo, useState } from 'react';
import { useListing } from '../../lib/listings';
import { CATEGORIES, SEARCH_DELAY_MS, SEVERITIES, toggle, type FilterState, type Severity } from './logic';

interface Person {
  id: string;
  label: string;
}

/** The people enrolled with this installation's team host; none when either listing fails. */
function usePeople(): Person[] {
  const status = useListing('quorvel_status');
  const users = useListing('list_users');
  const devices = status.data?.devices;
  const listed = users.data;
  const failed = status.error !== null || users.error !== null;
  return useMemo(() => {
    if (failed || !devices || !listed) return [];
    const ids = [...new Set(devices.map((d) => d.userId).filter((id) => id !== ''))];
    return ids.map((id) => {
      const user = listed.find((u) => u.id === id);
      return { id, label: user ? user.displayName || user.username || id : '(deleted user)' };
    });
  }, [failed, devices, listed]);
}

export function EventFilters({ filters, onChange }: { filters: FilterState; onChange: (change: Partial<FilterState>) => void }) {
  const people = usePeople();
  const [searchText, setSearchText] = useState(filters.search);
  // One request per pause in typing, not one per key.
  useEffect(() => {
    const timer = setTimeout(() => onChange({ search: searchText.trim() }), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
    // onChange is the page's setter merge; only the text decides
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [searchText]);

  return (
    <>
      <div className="logs-cats" role="group" aria-label="Categories">
        {CATEGORIES.map(([key, label]) => (
          <button key={key} type="button" className={`btn btn-small${filters.categories.includes(key) ? ' btn-primary' : ''}`} aria-pressed={filters.categories.includes(key)} onClick={() => onChange({ categories: toggle(filters.categories, key) })}>
            {label}
          </button>
        ))}
      </div>
      <div className="logs-filter-row">
        <label className="field">
          <span className="field-label">Min severity</span>
          <select value={filters.minSeverity} onChange={(e) => onChange({ minSeverity: e.target.value as Severity })}>
            {SEVERITIES.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Search</span>
          <input type="search" placeholder="Search title & body…" value={searchText} onChange={(e) => setSearchText(e.target.value)} />
        </label>
        {people.length > 0 ? (
          <label className="field">
            <span className="field-label">Who</span>
            <select value={filters.user} onChange={(e) => onChange({ user: e.target.value })}>
              <option value="">Everyone</option>
              <option value="local">This machine</option>
              {people.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
        ) : null}
      </div>
    </>
  );
}
