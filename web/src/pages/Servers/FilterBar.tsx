// The Servers page's filter bar: search, group, source, tag chips and the
// logic filters over live metrics.
import type { RefObject } from 'react';
import { IconClose } from '../../components/icons';
import { Field } from '../../components/ui';
import {
  ANY_PROVIDER,
  METRIC_OPTIONS,
  NO_FILTERS,
  OPERATORS,
  UNSPECIFIED_PROVIDER,
  facets,
  filtersActive,
  metricUnit,
  newCondition,
  sourceLabel,
  type Condition,
  type Filters,
  type Server,
} from './model';

export function FilterBar({ servers, filters, setFilters, searchRef }: { servers: readonly Server[]; filters: Filters; setFilters: (f: Filters | ((f: Filters) => Filters)) => void; searchRef: RefObject<HTMLInputElement | null> }) {
  // Made again when the fleet changes, not at each keystroke nor at each visit.
  const { groups, sources, tags, providers } = facets(servers);
  const set = (change: Partial<Filters>) => setFilters((f) => ({ ...f, ...change }));
  const setCondition = (i: number, change: Partial<Condition>) => setFilters((f) => ({ ...f, conditions: f.conditions.map((c, j) => (j === i ? { ...c, ...change } : c)) }));

  return (
    <section className="server-filters" aria-label="Filters">
      <div className="server-filter-row">
        <input ref={searchRef} className="server-search" type="search" aria-label="Search servers" placeholder="Search servers, hosts, tags…" value={filters.search} onChange={(e) => set({ search: e.target.value })} />
        <Field label="Environment / group" htmlFor="servers-group">
          <select id="servers-group" value={filters.group} onChange={(e) => set({ group: e.target.value })}>
            <option value="">All groups</option>
            {groups.map((g) => (
              <option key={g} value={g}>
                {g}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Source" htmlFor="servers-source">
          <select id="servers-source" value={filters.source} onChange={(e) => set({ source: e.target.value })}>
            <option value="">All sources</option>
            {sources.map((s) => (
              <option key={s} value={s}>
                {sourceLabel(s)}
              </option>
            ))}
          </select>
        </Field>
        <button type="button" className="btn btn-small" disabled={!filtersActive(filters)} onClick={() => setFilters(NO_FILTERS)}>
          Clear filters
        </button>
      </div>
      {tags.length > 0 ? (
        <div className="server-tag-chips" role="group" aria-label="Tags">
          {tags.map(([tag, count]) => (
            <button key={tag} type="button" className={`chip${filters.tags.includes(tag) ? ' on' : ''}`} aria-pressed={filters.tags.includes(tag)} onClick={() => set({ tags: filters.tags.includes(tag) ? filters.tags.filter((t) => t !== tag) : [...filters.tags, tag] })}>
              {tag} <span className="chip-count">{count}</span>
            </button>
          ))}
        </div>
      ) : null}
      <details className="logic-filters">
        <summary>
          Logic filters <span className="note">All conditions must match</span>
        </summary>
        <div className="logic-body">
          <Field label="Cloud provider" htmlFor="servers-provider" className="logic-provider">
            <select id="servers-provider" value={filters.provider} onChange={(e) => set({ provider: e.target.value })}>
              <option value={ANY_PROVIDER}>Any provider</option>
              <option value={UNSPECIFIED_PROVIDER}>Unspecified</option>
              {providers.map((p) => (
                <option key={p} value={p}>
                  {p}
                </option>
              ))}
            </select>
          </Field>
          {filters.conditions.map((c, i) => (
            <div key={i} className="logic-condition">
              <span className="logic-word">{i === 0 ? 'Where' : 'And'}</span>
              <select aria-label="Metric" value={c.metric} onChange={(e) => setCondition(i, { metric: e.target.value as Condition['metric'] })}>
                {METRIC_OPTIONS.map(([k, label]) => (
                  <option key={k} value={k}>
                    {label}
                  </option>
                ))}
              </select>
              <select aria-label="Operator" value={c.op} onChange={(e) => setCondition(i, { op: e.target.value as Condition['op'] })}>
                {OPERATORS.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
              <input aria-label="Value" type="number" min={0} value={c.value} onChange={(e) => setCondition(i, { value: e.target.value })} />
              <span className="logic-unit">{metricUnit(c.metric)}</span>
              <button type="button" className="icon-btn" aria-label="Remove condition" onClick={() => set({ conditions: filters.conditions.filter((_, j) => j !== i) })}>
                <IconClose />
              </button>
            </div>
          ))}
          <div className="logic-actions">
            <button type="button" className="btn btn-small" onClick={() => set({ conditions: [...filters.conditions, newCondition()] })}>
              Add condition
            </button>
            <button type="button" className="btn btn-small" disabled={filters.conditions.length === 0} onClick={() => set({ conditions: [] })}>
              Clear conditions
            </button>
          </div>
        </div>
      </details>
    </section>
  );
}
