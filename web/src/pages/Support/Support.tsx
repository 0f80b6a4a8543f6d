// Support tickets filed with the maker's web service: the list with each
// ticket's state, a retry for undelivered ones, and the new-ticket dialog.
import { useState } from 'react';
import { localDate } from '../../components/format';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { Card, EmptyState, Field } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { useCoreQuery } from '../../lib/query';
import { useRequests } from '../../lib/requests';
import { invoke } from '../../lib/ipc';
import { BODY_MAX, CATEGORIES, SUBJECT_MAX, canSend, replaceTicket, retryToast, statusPill, submitToast, type Ticket } from './logic';
import './support.css';

const svg = (size: number, path: string) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
    <path d={path} />
  </svg>
);
const envelope = () => svg(16, 'M3 6h18v12H3zM3 7l9 6 9-6');
const triangle = () => svg(12, 'M12 3l10 18H2zM12 10v5M12 18h.01');
const check = () => svg(12, 'M4 12l5 5L20 6');

function StatusPill({ status }: { status: string }) {
  const p = statusPill(status);
  return (
    <span className={`pill${p.tone === 'warn' ? ' am' : p.tone === 'ok' ? ' ok' : ''}`}>
      {p.icon === 'warn' ? triangle() : p.icon === 'check' ? check() : null}
      {p.text}
    </span>
  );
}

function TicketRow({ ticket, onRetry }: { ticket: Ticket; onRetry: (t: Ticket) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="support-ticket">
      <button type="button" className="support-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="support-subject">{ticket.subject}</span>
        <StatusPill status={ticket.status} />
        <span className="support-when">{ticket.remoteId !== null ? ticket.remoteId : localDate(ticket.addedAt)}</span>
      </button>
      {open ? (
        <div className="support-detail">
          <p className="support-text">{ticket.body}</p>
          {ticket.reply ? (
            <div className="support-reply">
              <div className="support-reply-label">Reply</div>
              <p className="support-text">{ticket.reply}</p>
            </div>
          ) : null}
          {ticket.lastError ? (
            <div className="support-error">
              <span>{ticket.lastError}</span>
              <button type="button" className="btn btn-small" onClick={() => onRetry(ticket)}>
                Retry
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function NewTicket({ onClose, onFiled }: { onClose: () => void; onFiled: (t: Ticket) => void }) {
  const [category, setCategory] = useState(CATEGORIES[0].value);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [error, setError] = useState<string | null>(null);
  const submit = useRequests();
  const sending = submit.busy;

  const send = async () => {
    if (!canSend(subject, body, sending)) return;
    setError(null);
    let filed: Ticket | null = null;
    const outcome = await submit.run(async () => {
      filed = await invoke('submit_ticket', { subject, body, category });
      return filed;
    });
    // A filed ticket is reported even when the dialog was closed meanwhile.
    if (filed !== null) onFiled(filed);
    else if (outcome && !outcome.ok) setError(outcome.error);
  };

  return (
    <Modal
      title="New support ticket"
      wide
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={!canSend(subject, body, sending)} onClick={send}>
            {sending ? 'Sending…' : 'Send'}
          </button>
        </>
      }
    >
      <div className="form">
        <Field label="What is this about" htmlFor="ticket-category">
          <select id="ticket-category" value={category} onChange={(e) => setCategory(e.target.value)}>
            {CATEGORIES.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Subject" htmlFor="ticket-subject">
          <input id="ticket-subject" maxLength={SUBJECT_MAX} placeholder="Short summary" value={subject} onChange={(e) => setSubject(e.target.value)} />
        </Field>
        <Field label="Description" htmlFor="ticket-body">
          <textarea id="ticket-body" rows={9} maxLength={BODY_MAX} placeholder="What happened, what you expected, and what you already tried." value={body} onChange={(e) => setBody(e.target.value)} />
        </Field>
        <p className="support-note">
          Only these two fields and your organisation name are sent. Please do not paste addresses, keys or passwords — we will never ask for them, and a ticket that contains one will be deleted rather than read.
        </p>
        {error !== null ? <div className="support-dialog-error" role="alert">{error}</div> : null}
      </div>
    </Modal>
  );
}

export default function Support() {
  const toast = useToast();
  const query = useCoreQuery(['support_summary'], () => invoke('support_summary'));
  const summary = query.data;
  const loadError = query.error;
  const retries = useRequests();
  const [formOpen, setFormOpen] = useState(false);

  const filed = (ticket: Ticket) => {
    if (!retries.alive()) return;
    setFormOpen(false);
    query.set((s) => ({ tickets: [ticket, ...(s?.tickets ?? [])] }));
    void query.reload();
    const [text, tone] = submitToast(ticket);
    toast.push(text, tone);
  };

  // Retries of different tickets may overlap, so each answer counts on its own.
  const retry = async (ticket: Ticket) => {
    let updated: Ticket;
    try {
      updated = await invoke('retry_ticket', { ticketId: ticket.id });
    } catch (err) {
      if (retries.alive()) toast.push(errorText(err), 'bad');
      return;
    }
    if (!retries.alive()) return;
    query.set((s) => (s ? { tickets: replaceTicket(s.tickets, updated) } : { tickets: [updated] }));
    const [text, tone] = retryToast(updated);
    toast.push(text, tone);
  };

  return (
    <div className="page">
      <header className="page-head page-head-row">
        <div>
          <h1>Support</h1>
          <p className="page-sub">Ask us something.</p>
        </div>
        <button type="button" className="btn btn-primary" disabled={summary === null} onClick={() => setFormOpen(true)}>
          <span className="support-icon">{envelope()}</span>
          New ticket
        </button>
      </header>
      {loadError !== null ? (
        <Card title="Support is unavailable">
          <p className="support-muted">{loadError}</p>
        </Card>
      ) : null}
      <Card title="Your tickets" subtitle="Everything you have asked us, and where it got to.">
        {summary === null ? (
          <div className="support-muted">Loading…</div>
        ) : summary.tickets.length === 0 ? (
          <EmptyState title="No tickets yet" hint="Open one when something needs a human." />
        ) : (
          <div className="support-list">
            {summary.tickets.map((t) => (
              <TicketRow key={t.id} ticket={t} onRetry={retry} />
            ))}
          </div>
        )}
      </Card>
      {formOpen ? <NewTicket onClose={() => setFormOpen(false)} onFiled={filed} /> : null}
    </div>
  );
}
