// The vault's kinds, the labels of the credential form and its checks.

import type { AuthInput } from '../../generated/commands';
import type { Authentication } from '../../lib/inventory';

export type { Authentication };

export interface AuthForm {
  name: string;
  kind: AuthInput['kind'];
  hint: string;
  secret: string;
}

export const KINDS: readonly (readonly [string, string])[] = [
  ['ssh-key', 'SSH key'],
  ['password', 'Password'],
  ['cf-token', 'Cloudflare token'],
  ['api-key', 'API key'],
  ['cloud-cred', 'Cloud credential'],
];

export const EMPTY_FORM: AuthForm = { name: '', kind: 'ssh-key', hint: '', secret: '' };

export function kindLabel(kind: string): string {
  return KINDS.find(([k]) => k === kind)?.[1] ?? '';
}

export const OPENSSH_FIRST_LINE = '-----BEGIN OPENSSH PRIVATE KEY-----';

export interface KindLabels {
  hintLabel: string;
  hintPlaceholder: string;
  secretLabel: string;
  secretPlaceholder: string;
}

export function labelsFor(kind: string, editing: boolean): KindLabels {
  const login = kind === 'ssh-key' || kind === 'password';
  let secretLabel = 'Secret';
  let secretPlaceholder = 'Paste the token / secret';
  if (kind === 'ssh-key') {
    secretLabel = 'Private key';
    secretPlaceholder = OPENSSH_FIRST_LINE;
  } else if (kind === 'password') {
    secretLabel = 'Password';
    secretPlaceholder = 'The account password';
  } else if (kind === 'cf-token' || kind === 'api-key') {
    secretLabel = 'Token / API key';
  }
  return {
    hintLabel: login ? 'SSH username' : 'Hint (non-secret label)',
    hintPlaceholder: login ? 'e.g. root, ubuntu, admin' : 'e.g. key comment or token label',
    secretLabel: editing ? `${secretLabel} (leave blank to keep)` : secretLabel,
    secretPlaceholder: editing ? 'Leave blank to keep the current secret' : secretPlaceholder,
  };
}

/** The page's own refusals, before anything is sent; null when the form may be saved. */
export function formProblem(form: AuthForm, editing: boolean): string | null {
  if (form.name.trim() === '') return 'Name is required.';
  if (!editing && form.secret.trim() === '') return 'A secret (key / password / token) is required.';
  return null;
}

/** What a private key's first line looks like, whatever its format. */
export function looksLikePrivateKey(text: string): boolean {
  return /BEGIN [A-Z ]*PRIVATE KEY/.test(text);
}

export function isPublicKeyPath(path: string): boolean {
  return path.endsWith('.pub');
}

export function localDate(iso: string): string {
  if (!iso) return '—';
  const t = Date.parse(iso);
  return Number.isFinite(t) ? new Date(t).toLocaleDateString() : '—';
}

export function attentionBadge(unreadable: number, records: number): { badge: string | number; warn: boolean } {
  return unreadable > 0 ? { badge: `${unreadable} need attention`, warn: true } : { badge: records, warn: false };
}
