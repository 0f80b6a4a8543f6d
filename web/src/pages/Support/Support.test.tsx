// The Support page against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import { canSend, statusPill, type Ticket } from './logic';
import Support from './Support';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

function show(core: Record<string, FakeHandler>) {
  const fake = installFakeCore(core);
  render(
    <ToastProvider>
      <Support />
    </ToastProvider>,
  );
  return fake;
}

const ticket = (over: Partial<Ticket>): Ticket => ({
  id: 'tkt-1', subject: 'Disk full', body: 'line one\nline two', category: 'problem', addedAt: '2026-03-01T10:00:00+00:00',
  status: 'sent', remoteId: null, reply: null, lastError: null, ...over,
});
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });

describe('support page', () => {
  it.each([
    ['queued', 'warn', ' not sent'],
    ['answered', 'ok', ' answered'],
    ['sent', null, 'sent'],
    ['closed', null, 'closed'],
  ])('status %s', (status, tone, text) => {
    expect(statusPill(status).tone).toBe(tone);
    expect(statusPill(status).text).toBe(text);
  });

  it.each([
    ['s', 'b', false, true],
    ['   ', 'b', false, false],
    ['s', ' \n ', false, false],
    ['s', 'b', true, false],
  ])('send allowed for %j %j sending=%s', (s, b, sending, ok) => expect(canSend(s, b, sending)).toBe(ok));

  it('shows the empty state, and the refusal when loading fails', async () => {
    show({ support_summary: () => ({ tickets: [] }) });
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(button('New ticket').disabled).toBe(true);
    expect(await screen.findByText('No tickets yet')).toBeTruthy();
    expect(screen.getByText('Open one when something needs a human.')).toBeTruthy();
    expect(button('New ticket').disabled).toBe(false);
    cleanup();
    show({ support_summary: () => { throw 'administrator permission required'; } });
    expect(await screen.findByText('Support is unavailable')).toBeTruthy();
    expect(screen.getByText('administrator permission required')).toBeTruthy();
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(button('New ticket').disabled).toBe(true);
  });

  it('shows the identifier or the date, the reply and the error with Retry', async () => {
    show({
      support_summary: () => ({
        tickets: [ticket({ id: 'a', status: 'answered', remoteId: 'A-17', reply: 'Try this.' }), ticket({ id: 'b', subject: 'Queued one', status: 'queued', lastError: 'support returned HTTP 500 Internal Server Error' })],
      }),
    });
    expect(await screen.findByText('A-17')).toBeTruthy();
    expect(screen.getByText('answered').className).toContain('ok');
    fireEvent.click(screen.getByText('Disk full'));
    expect(screen.getByText('Reply')).toBeTruthy();
    expect(screen.getByText('Try this.')).toBeTruthy();
    fireEvent.click(screen.getByText('Queued one'));
    expect(screen.getByText('support returned HTTP 500 Internal Server Error')).toBeTruthy();
    expect(button('Retry')).toBeTruthy();
  });

  it('files a ticket as typed and shows a refusal inside the dialog', async () => {
    let stored: Ticket[] = [];
    const fake = show({
      support_summary: () => ({ tickets: stored }),
      submit_ticket: ({ subject, body, category }) => {
        if (String(body).length > 10) throw 'Keep the description under 4000 characters.';
        const t = ticket({ id: 'new', subject: String(subject).trim(), body: String(body), category: String(category), status: 'queued', lastError: 'could not reach support: down' });
        stored = [t];
        return t;
      },
    });
    await screen.findByText('No tickets yet');
    fireEvent.click(button('New ticket'));
    expect(button('Send').disabled).toBe(true);
    type('What is this about', 'billing');
    type('Subject', '  Invoice ');
    type('Description', 'far too long text');
    fireEvent.click(button('Send'));
    expect(await screen.findByText('Keep the description under 4000 characters.')).toBeTruthy();
    expect((screen.getByLabelText('Subject') as HTMLInputElement).value).toBe('  Invoice ');
    type('Description', 'short');
    fireEvent.click(button('Send'));
    expect(await screen.findByText('Ticket saved — we could not reach support, retry from the list.')).toBeTruthy();
    expect(screen.queryByText('New support ticket')).toBeNull();
    expect(screen.getByText('Invoice')).toBeTruthy();
    const sent = fake.calls.filter((c) => c.cmd === 'submit_ticket').map((c) => c.args);
    expect(sent[1]).toEqual({ subject: '  Invoice ', body: 'short', category: 'billing' });
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'support_summary').length).toBe(2));
  });

  it('retries a ticket and replaces its row', async () => {
    let attempt = 0;
    show({
      support_summary: () => ({ tickets: [ticket({ status: 'queued', lastError: 'could not reach support: x' })] }),
      retry_ticket: () => {
        attempt += 1;
        if (attempt === 1) throw 'No such ticket.';
        if (attempt === 2) return ticket({ status: 'queued', lastError: 'could not reach support: y' });
        return ticket({ status: 'sent', remoteId: 'R-1' });
      },
    });
    fireEvent.click(await screen.findByText('Disk full'));
    fireEvent.click(button('Retry'));
    expect(await screen.findByText('No such ticket.')).toBeTruthy();
    fireEvent.click(button('Retry'));
    expect(await screen.findByText('Still could not reach support.')).toBeTruthy();
    expect(screen.getByText('could not reach support: y')).toBeTruthy();
    fireEvent.click(button('Retry'));
    expect(await screen.findByText('Ticket delivered.')).toBeTruthy();
    expect(screen.getByText('R-1')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
    expect(screen.getByText('line one', { exact: false })).toBeTruthy();  // still expanded
  });
});
