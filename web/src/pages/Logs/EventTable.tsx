// The events as a table: one row each, opened to show the body and details.
import { useState } from 'react';
import { IconCaretDown, IconCaretRight } from '../../components/icons';
import { RowDisclosure } from '../../components/RowDisclosure';
import { Table } from '../../components/Table';
import type { AppEvent } from '../../generated/commands';
import { categoryLabel, metaText } from './logic';

export function EventTable({ events }: { events: readonly AppEvent[] }) {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const toggleRow = (id: string) =>
    setExpanded((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  return (
    <Table
      className="logs-table"
      label="Events"
      virtual={38}
      rows={events}
      rowKey={(event) => event.id}
      onActivate={(event) => toggleRow(event.id)}
      // One Tab stop for the whole log: arrows between events, Enter opens one.
      grid={GRID}
      rowProps={(event) => ({ className: `logs-row${expanded.has(event.id) ? ' open' : ''}` })}
      columns={[
        {
          label: 'Expand',
          className: 'logs-caret',
          cell: (event) => (
            <RowDisclosure open={expanded.has(event.id)} label="Details">
              {expanded.has(event.id) ? <IconCaretDown /> : <IconCaretRight />}
            </RowDisclosure>
          ),
        },
        { head: 'Time', className: 'mono small', cell: (event) => timeText(event.ts) },
        { head: 'Category', cell: (event) => categoryLabel(event.category) },
        { head: 'Severity', cell: (event) => severityPill(event.severity) },
        { head: 'Title', cell: (event) => event.title },
      ]}
      detail={(event) => (expanded.has(event.id) ? <EventDetail event={event} /> : null)}
    />
  );
}

const GRID = {};

function severityPill(severity: string) {
  const tone = severity === 'error' ? ' bad' : severity === 'warn' ? ' am' : '';
  return (
    <span className={`pill${tone}`}>
      <span className="pill-dot" aria-hidden="true" />
      {severity}
    </span>
  );
}

function timeText(ts: string) {
  const time = new Date(ts);
  return Number.isNaN(time.getTime()) ? ts : time.toLocaleString();
}

function EventDetail({ event }: { event: AppEvent }) {
  const meta = metaText(event.meta);
  return (
    <tr className="logs-detail">
      <td />
      <td colSpan={4}>
        {event.body !== '' ? <div className="logs-body">{event.body}</div> : null}
        {meta !== null ? <pre className="mono logs-meta">{meta}</pre> : null}
      </td>
    </tr>
  );
}
