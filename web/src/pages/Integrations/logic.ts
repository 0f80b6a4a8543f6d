// The integration cards, which records they show, and the configurations the
// connect dialogs send.
import { isIntegrationKindShown } from '../../lib/features';

import type { Integration, PveDiscoveredVm } from '../../generated/commands';

export type { Integration };
export type DiscoveredVm = PveDiscoveredVm;

export const GMAIL_HOST = 'smtp.gmail.com';
export const APP_PASSWORD_PAGE = 'https://myaccount.google.com/apppasswords';
export const KEYCHAIN_HINT = 'Stored encrypted in the OS keychain, never in plain config.';
export const UNCHANGED_PASSWORD = 'unchanged — stored password will be used';

export const CARD_TITLES: Record<string, string> = { pve: 'Proxmox (PVE)', ai: 'AI', sandbox: 'Sandbox', mail: 'Mail (SMTP)' };
export const CARD_ORDER: readonly string[] = ['pve', 'ai', 'sandbox', 'mail'];

export function kindTitle(kind: string): string {
  return CARD_TITLES[kind] ?? kind;
}

export function visibleRecords(list: readonly Integration[], labs: boolean): Integration[] {
  return list.filter((i) => isIntegrationKindShown(i.kind, labs));
}

export function visibleCards(labs: boolean): string[] {
  return CARD_ORDER.filter((k) => isIntegrationKindShown(k, labs));
}

export function isConnected(i: Pick<Integration, 'status'>): boolean {
  return i.status === 'connected';
}

/** Proxmox instances the card lists: those with a configured host (not the bare catalogue entry). */
export function pveInstances(list: readonly Integration[]): Integration[] {
  return list.filter((i) => i.kind === 'pve' && !!i.config?.host);
}

export function firstOfKind(list: readonly Integration[], kind: string): Integration | undefined {
  return list.find((i) => i.kind === kind);
}

// ---- Proxmox --------------------------------------------------------------

export interface PveForm {
  name: string;
  host: string;
  port: string;
  user: string;
  authMethod: 'key' | 'password';
  keyPath: string;
  password: string;
}

export function pveFormFor(record: Integration | null): PveForm {
  const c = record?.config ?? {};
  return {
    name: record?.name ?? '',
    host: c.host ?? '',
    port: c.port ?? '22',
    user: c.user ?? 'root',
    authMethod: c.authMethod === 'password' ? 'password' : 'key',
    keyPath: c.keyPath ?? '',
    password: '',
  };
}

export function pveReady(f: PveForm, reconnect: boolean): boolean {
  if (f.name.trim() === '' || f.host.trim() === '') return false;
  if (f.authMethod === 'password') return reconnect || f.password !== '';
  return f.keyPath.trim() !== '';
}

export function pveConfig(f: PveForm, record: Integration | null): Record<string, string> {
  const config: Record<string, string> =
    f.authMethod === 'password' ? { host: f.host, port: f.port, user: f.user, authMethod: 'password' } : { host: f.host, port: f.port, user: f.user, authMethod: 'key', keyPath: f.keyPath };
  // A reconnect with an empty field keeps the stored password.
  if (f.authMethod === 'password' && !(record && f.password === '')) config.password = f.password;
  config.name = f.name.trim();
  if (record) config.integrationId = record.id;
  return config;
}

// ---- AI -------------------------------------------------------------------

export const AI_PROVIDERS: readonly (readonly [string, string, string])[] = [
  ['claude', 'Claude (Anthropic)', 'sk-ant-…'],
  ['chatgpt', 'OpenAI API', 'sk-proj-…'],
  ['gemini', 'Gemini (Google)', 'AIza…'],
  ['deepseek', 'DeepSeek', 'sk-…'],
];

export function aiConfig(provider: string, apiKey: string): Record<string, string> {
  return { provider, apiKey };
}

// ---- mail -----------------------------------------------------------------

export interface MailForm {
  mode: 'gmail' | 'smtp';
  host: string;
  port: string;
  security: 'starttls' | 'tls' | 'none';
  user: string;
  password: string;
  from: string;
  to: string;
}

export function mailFormFor(record: Integration | null): MailForm {
  const c = record?.config ?? {};
  const smtp = c.mode === 'smtp';
  return {
    mode: smtp ? 'smtp' : 'gmail',
    host: smtp ? (c.host ?? '') : GMAIL_HOST,
    port: smtp ? (c.port ?? '587') : '587',
    security: c.security === 'tls' || c.security === 'none' ? c.security : 'starttls',
    user: c.user ?? '',
    password: '',
    from: c.from ?? '',
    to: c.to ?? '',
  };
}

export function mailReady(f: MailForm, reconfigure: boolean): boolean {
  if (f.from.trim() === '' || f.to.trim() === '') return false;
  if (f.mode === 'gmail') return f.user.trim() !== '' && (reconfigure || f.password !== '');
  if (f.host.trim() === '') return false;
  return reconfigure || f.user.trim() === '' || f.password !== '';
}

export function mailConfig(f: MailForm, reconfigure: boolean): Record<string, string> {
  const config: Record<string, string> =
    f.mode === 'gmail'
      ? { mode: 'gmail', host: GMAIL_HOST, port: '587', security: 'starttls', user: f.user, from: f.from, to: f.to }
      : { mode: 'smtp', host: f.host, port: f.port, security: f.security, user: f.user, from: f.from, to: f.to };
  if (!(reconfigure && f.password === '')) config.password = f.password;
  return config;
}

// ---- discovery requests from other pages -----------------------------------

export type DiscoveryOutcome = { open: Integration } | { warn: string };

export function discoveryOutcome(id: string, list: readonly Integration[], loadFailed: boolean): DiscoveryOutcome {
  const record = list.find((i) => i.id === id && i.kind === 'pve' && !!i.config?.host);
  if (!record) return { warn: loadFailed ? 'Could not load Proxmox integrations. Return to Servers and try again.' : 'That Proxmox integration is no longer available. Choose an instance from Integrations.' };
  if (!isConnected(record)) return { warn: `${record.name} is disconnected. Reconnect it before discovering guests.` };
  return { open: record };
}

export function powerTone(state: string): string {
  if (state === 'running') return 'ok';
  if (state === 'stopped') return '';
  return 'am';
}
