// The events as a table: one row each, opened to show the body and details.
import { useState } from 'react';
import { activatable } from '../../components/activatable';
import { IconCaretDown, IconCaretRight } from '../../components/icons';
import type { AppEvent } from '../../lib/records';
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
    <table className="table logs-table">
      <thead>
        <tr>
          <th aria-label="Expand" />
          <th>Time</th>
          <th>Category</th>
          <th>Severity</th>
          <th>Title</th>
        </tr>
      </thead>
      <tbody>
        {events.map((event) => (
          <EventRow key={event.id} event={event} open={expanded.has(event.id)} onToggle={() => toggleRow(event.id)} />
        ))}
      </tbody>
    </table>
  );
}

function severityPill(severity: string) {
  const tone = severity === 'error' ? ' bad' : severity === 'warn' ? ' am' : '';
  return (
    <span className={`pill${tone}`}>
      <span className="pill-dot" aria-hidden="true" />
      {severity}
    </span>
  );
}

export function EventRow({ event, open, onToggle }: { event: AppEvent; open: boolean; onToggle: () => void }) {
  const meta = open ? metaText(event.meta) : null;
  const time = new Date(event.ts);
  return (
    <>
      <tr className={`logs-row${open ? ' open' : ''}`} aria-expanded={open} {...activatable(onToggle)}>
        <td className="logs-caret" aria-hidden="true">
          {open ? <IconCaretDown /> : <IconCaretRight />}
        </td>
        <td className="mono small">{Number.isNaN(time.getTime()) ? event.ts : time.toLocaleString()}</td>
        <td>{categoryLabel(event.category)}</td>
        <td>{severityPill(event.severity)}</td>
        <td>{event.title}</td>
      </tr>
      {open ? (
        <tr className="logs-detail">
          <td />
          <td colSpan={4}>
            {event.body !== '' ? <div className="logs-body">{event.body}</div> : null}
            {meta !== null ? <pre className="mono logs-meta">{meta}</pre> : null}
          </td>
        </tr>
      ) : null}
    </>
  );
}
