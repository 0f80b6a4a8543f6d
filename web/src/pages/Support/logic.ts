// What the Support page decides on its own: the categories, the status pill,
// when "Send" may be pressed and the texts of its toasts.

import type { Ticket } from '../../generated/commands';

export type { Ticket };

export const CATEGORIES: readonly { value: string; label: string }[] = [
  { value: 'problem', label: 'Something is broken' },
  { value: 'question', label: 'How do I…' },
  { value: 'billing', label: 'Billing or subscription' },
  { value: 'feature', label: 'Feature request' },
];

export const SUBJECT_MAX = 120;
export const BODY_MAX = 4000;

export type PillTone = 'warn' | 'ok' | null;
export function statusPill(status: string): { icon: 'warn' | 'check' | null; text: string; tone: PillTone } {
  if (status === 'queued') return { icon: 'warn', text: ' not sent', tone: 'warn' };
  if (status === 'answered') return { icon: 'check', text: ' answered', tone: 'ok' };
  return { icon: null, text: status, tone: null };
}

export function canSend(subject: string, body: string, sending: boolean): boolean {
  return !sending && subject.trim() !== '' && body.trim() !== '';
}

export function submitToast(ticket: Ticket): [string, 'ok' | 'warn'] {
  return ticket.status === 'sent'
    ? ['Ticket sent.', 'ok']
    : ['Ticket saved — we could not reach support, retry from the list.', 'warn'];
}

export function retryToast(ticket: Ticket): [string, 'ok' | 'warn'] {
  return ticket.status === 'sent' ? ['Ticket delivered.', 'ok'] : ['Still could not reach support.', 'warn'];
}

export function replaceTicket(list: Ticket[], ticket: Ticket): Ticket[] {
  return list.map((t) => (t.id === ticket.id ? ticket : t));
}
