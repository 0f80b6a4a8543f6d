// Pieces every tab of the Cloudflare page shares.
import { useEffect, type ReactNode } from 'react';
import { EmptyState } from '../../components/ui';
import type { CfZoneSummary } from '../../generated/commands';
import type { Tone } from './logic';

export function Pill({ tone, dot, children, title }: { tone?: Tone; dot?: boolean; children: ReactNode; title?: string }) {
  const cls = tone === 'cy' ? 'hi' : tone ?? '';
  return (
    <span className={`pill ${cls}`} title={title}>
      {dot ? <span className="pill-dot" /> : null}
      {children}
    </span>
  );
}

export function Callout({ tone, children }: { tone?: Tone; children: ReactNode }) {
  return (
    <div className={`callout${tone ? ` callout-${tone}` : ''}`} role={tone === 'bad' ? 'alert' : 'status'}>
      {children}
    </div>
  );
}

export function ZoneGate({ zones, empty, children }: { zones: CfZoneSummary[] | null; empty?: string; children: ReactNode }) {
  if (zones === null) return <p className="cf-muted">Loading domains…</p>;
  if (zones.length === 0) return <EmptyState title="No domains" hint={empty ?? 'Connect a Cloudflare account with a token to see domains here.'} />;
  return <>{children}</>;
}

/** The first zone is chosen when none is, or the chosen one left the list. */
export function useZoneChoice(zones: CfZoneSummary[] | null, chosen: string, choose: (id: string) => void) {
  useEffect(() => {
    if (zones && zones.length > 0 && !zones.some((z) => z.id === chosen)) choose(zones[0].id);
  }, [zones, chosen, choose]);
}

export function DomainPicker({ zones, value, onChange, label = 'Domain' }: { zones: CfZoneSummary[]; value: string; onChange: (id: string) => void; label?: string }) {
  return (
    <label className="cf-field">
      <span className="field-label">{label}</span>
      <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
        {zones.map((z) => (
          <option key={z.id} value={z.id}>
            {z.name}
          </option>
        ))}
      </select>
    </label>
  );
}

/** Checkbox rows of zones with "Select all" / "Clear all"; ids kept in the order chosen. */
export function ZoneSelection({ zones, selected, onChange, pills }: { zones: CfZoneSummary[]; selected: string[]; onChange: (ids: string[]) => void; pills: (z: CfZoneSummary) => ReactNode }) {
  const all = zones.length > 0 && zones.every((z) => selected.includes(z.id));
  return (
    <div className="cf-select">
      <div className="cf-row">
        <button type="button" className="btn btn-small" onClick={() => onChange(all ? [] : zones.map((z) => z.id))}>
          {all ? 'Clear all' : 'Select all'}
        </button>
        <span className="cf-muted">
          {selected.length} of {zones.length} selected
        </span>
      </div>
      <ul className="cf-zone-list">
        {zones.map((z) => (
          <li key={z.id}>
            <label>
              <input
                type="checkbox"
                checked={selected.includes(z.id)}
                onChange={(e) => onChange(e.target.checked ? [...selected, z.id] : selected.filter((id) => id !== z.id))}
              />
              <span className="cf-zone-name">{z.name}</span>
              {pills(z)}
            </label>
          </li>
        ))}
      </ul>
    </div>
  );
}
