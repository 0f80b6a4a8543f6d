// The Cloudflare page: the zones of the configured account, their DNS, and
// the tabs that change or watch many zones.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import { useListing } from '../../lib/listings';
import type { CfZoneSummary } from '../../generated/commands';
import { AnalyticsTab } from './AnalyticsTab';
import { BatchTab, CacheTab } from './BatchTabs';
import { DomainsTab } from './DomainsTab';
import { FirewallTab } from './FirewallTab';
import { Callout } from './parts';
import { SecurityTab } from './SecurityTab';
import { SettingsTab } from './SettingsTab';
import { ZoneView } from './ZoneView';
import './cloudflare.css';

const TABS = [
  ['domains', 'Domains'],
  ['batch', 'Batch operations'],
  ['cache', 'Cache'],
  ['settings', 'Settings'],
  ['firewall', 'Firewall'],
  ['analytics', 'Analytics'],
  ['security', 'Security'],
] as const;

export type ZonesUpdate = (update: (zones: CfZoneSummary[]) => CfZoneSummary[]) => void;

export default function Cloudflare() {
  const [tab, setTab] = useState('domains');
  const [openZone, setOpenZone] = useState<string | null>(null);
  // The zones are the account's listing, shared with the Scheduler's form; a
  // first load that failed holds an empty list beside its sentence.
  const listing = useListing('list_zones');
  const { data, error, reload: reloadListing, set: setZones } = listing;
  const failed = error !== null;
  const zones = useMemo(() => data ?? (failed ? [] : null), [data, failed]);
  const loading = listing.busy;
  const reload = useCallback(() => reloadListing(), [reloadListing]);
  const held = data !== null;

  const update: ZonesUpdate = useCallback(
    (fn) => {
      if (held) setZones((list) => fn(list ?? []));
    },
    [held, setZones],
  );
  const zone = openZone && zones ? zones.find((z) => z.id === openZone) : undefined;
  useEffect(() => {
    if (openZone && zones && !zones.some((z) => z.id === openZone)) setOpenZone(null);
  }, [openZone, zones]);

  const body = () => {
    if (zone && zones) return <ZoneView zone={zone} zones={zones} update={update} onBack={() => setOpenZone(null)} />;
    const props = { zones, reloadZones: reload };
    const label = TABS.find(([k]) => k === tab)?.[1] ?? '';
    // The selected tab always names a panel that is there, the unavailable notice included.
    if (error && zones !== null && zones.length === 0) {
      return (
        <TabPanel id={tab} idPrefix="cf" active label={label}>
          <p className="cf-muted">Domain information is unavailable. Retry the connection above.</p>
        </TabPanel>
      );
    }
    return (
      <TabPanel id={tab} idPrefix="cf" active label={label}>
        {tab === 'domains' ? <DomainsTab zones={zones} onOpen={setOpenZone} /> : null}
        {tab === 'batch' ? <BatchTab {...props} /> : null}
        {tab === 'cache' ? <CacheTab {...props} /> : null}
        {tab === 'settings' ? <SettingsTab {...props} /> : null}
        {tab === 'firewall' ? <FirewallTab zones={zones} /> : null}
        {tab === 'analytics' ? <AnalyticsTab zones={zones} /> : null}
        {tab === 'security' ? <SecurityTab zones={zones} /> : null}
      </TabPanel>
    );
  };

  return (
    <div className="page cf-page">
      <header className="page-head">
        <h1>Cloudflare</h1>
        <p className="page-sub">Domains, DNS, cache, settings, firewall, analytics and certificates.</p>
      </header>
      {!zone ? (
        <WorkspaceTabs
          label="Cloudflare"
          idPrefix="cf"
          active={tab}
          onChange={setTab}
          tabs={TABS.map(([id, label]) => ({
            id,
            label,
            badge: id === 'domains' && zones ? zones.length : undefined,
            info: `${label} for your Cloudflare account. Provider operations use the configured account.`,
          }))}
        />
      ) : null}
      {error ? (
        <Callout tone="bad">
          <span>{error}</span>{' '}
          <button type="button" className="btn btn-small" disabled={loading} onClick={() => void reload()}>
            {loading ? 'Retrying…' : 'Retry'}
          </button>
        </Callout>
      ) : null}
      {body()}
    </div>
  );
}
