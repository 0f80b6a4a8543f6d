// The local event log (filters, paging, export, retention, purge) and the mail alert rules.
import { useCallback, useState } from 'react';
import { EmptyState, Notice } from '../../components/ui';
import { TabPanel, WorkspaceTabs } from '../../components/WorkspaceTabs';
import type { PageProps } from '../../shell/pageProps';
import { EventFilters } from './EventFilters';
import { EventTable } from './EventTable';
import { RetentionBar } from './RetentionBar';
import { RulesTab } from './rules/RulesTab';
import { useEventPages } from './useEventPages';
import { summaryText, type FilterState } from './logic';

export default function Logs({ navigate, isAdmin }: PageProps) {
  const [tab, setTab] = useState('events');
  const [total, setTotal] = useState<number | undefined>(undefined);
  const [ruleCount, setRuleCount] = useState<number | undefined>(undefined);
  return (
    <div className="page logs-page">
      <header className="page-head">
        <h1>Logs</h1>
        <p className="page-sub">Local activity log and email alert rules.</p>
      </header>
      <WorkspaceTabs
        label="Logs"
        idPrefix="logs"
        active={tab}
        onChange={setTab}
        tabs={[
          { id: 'events', label: 'Events', badge: total, info: 'Local activity updates automatically; filters apply to the event count.' },
          { id: 'rules', label: 'Alert rules', badge: ruleCount, info: 'Email rules and delivery settings; events remain local.' },
        ]}
      />
      <TabPanel id="events" idPrefix="logs" active={tab === 'events'} label="Events">
        <EventsTab onTotal={setTotal} isAdmin={isAdmin} />
      </TabPanel>
      <TabPanel id="rules" idPrefix="logs" active={tab === 'rules'} label="Alert rules">
        <RulesTab onCount={setRuleCount} isAdmin={isAdmin} toIntegrations={() => navigate('integrations')} />
      </TabPanel>
    </div>
  );
}

const NO_FILTER: FilterState = { categories: [], minSeverity: 'info', search: '', user: '' };

function EventsTab({ onTotal, isAdmin }: { onTotal: (n: number) => void; isAdmin: boolean }) {
  const [filters, setFilters] = useState<FilterState>(NO_FILTER);
  const change = useCallback((c: Partial<FilterState>) => setFilters((f) => ({ ...f, ...c })), []);
  const pages = useEventPages(filters, onTotal);
  const [saved, setSaved] = useState<number | null>(null);
  const retention = saved ?? pages.retention;
  const { events, total, loading } = pages;

  return (
    <div className="logs-events">
      <Notice>
        <div>Events are stored only on this machine.</div>
        <div className="small">Log backup to Google Drive — planned.</div>
      </Notice>

      <section className="card logs-filters" aria-label="Filters">
        <div className="card-body">
          <EventFilters filters={filters} onChange={change} />
          <RetentionBar isAdmin={isAdmin} filters={filters} stored={retention} onRetention={setSaved} onPurged={() => void pages.reload()} />
        </div>
      </section>

      {pages.error !== null ? <Notice tone="bad">{pages.error}</Notice> : null}
      <p className="logs-summary" role="status">
        {summaryText(loading, events.length, total, retention ?? 6)}
      </p>

      {!loading && events.length === 0 ? <EmptyState title="No events" hint="Nothing matches these filters yet." /> : <EventTable events={events} />}

      {events.length < total ? (
        <div className="logs-more">
          <button type="button" className="btn" disabled={pages.loadingMore} onClick={() => void pages.loadMore()}>
            {pages.loadingMore ? 'Loading…' : 'Load more'}
          </button>
        </div>
      ) : null}
    </div>
  );
}
