// What the Backup page computes from its fields and from the core's results.

import type { ArgsOf } from '../../lib/ipc';
import type { BackupExportResult, BackupImportResult, BackupItemCounts, DriveBackupFile, GdriveStatus } from '../../generated/commands';

export type { BackupExportResult, BackupImportResult, BackupItemCounts, DriveBackupFile, GdriveStatus };

export type BackupMode = 'password' | 'certificate';

/** What the person is told of a written bundle, with where it went. */
export function exportedText(r: Pick<BackupExportResult, 'bytes' | 'folder'>): string {
  return r.folder ? `Bundle written to ${r.folder} (${exportSize(r.bytes)}).` : `Bundle written (${exportSize(r.bytes)}).`;
}

export const COUNT_LABELS: readonly [keyof BackupItemCounts, string][] = [
  ['servers', 'servers'],
  ['auths', 'authentications'],
  ['integrations', 'integrations'],
  ['users', 'users'],
  ['schedules', 'schedules'],
  ['secrets', 'vault secrets'],
];

export function countPills(items: BackupItemCounts): string[] {
  return COUNT_LABELS.map(([key, label]) => `${items[key] ?? 0} ${label}`);
}

/** The size of an exported bundle: B, KB with one decimal, MB with two. */
export function exportSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

export const MIN_PASSWORD = 8;

/** Characters as the core counts them: code points, not UTF-16 units. */
export function passwordLength(text: string): number {
  return [...text].length;
}

export function passwordHint(password: string, confirm: string): string {
  if (password !== '' && passwordLength(password) < MIN_PASSWORD) return 'Password must be at least 8 characters.';
  if (confirm !== '' && confirm !== password) return 'The two passwords do not match.';
  return 'You will need this exact password to import the bundle. It is not stored anywhere — if you forget it, the bundle is unrecoverable.';
}

export function exportDisabled(mode: BackupMode, password: string, confirm: string, busy: boolean): boolean {
  if (busy) return true;
  return mode === 'password' && (passwordLength(password) < MIN_PASSWORD || password !== confirm);
}

export function exportOpts(mode: BackupMode, password: string, label: string): ArgsOf<'export_backup'>['opts'] {
  const opts: ArgsOf<'export_backup'>['opts'] = { mode };
  if (mode === 'password') opts.password = password;
  if (label.trim() !== '') opts.label = label.trim();
  return opts;
}

export function importDisabled(mode: BackupMode, path: string, password: string, keyPath: string, busy: boolean): boolean {
  if (busy || path.trim() === '') return true;
  return mode === 'password' ? password === '' : keyPath.trim() === '';
}

export function importOpts(mode: BackupMode, path: string, password: string, keyPath: string): ArgsOf<'import_backup'>['opts'] {
  const opts: ArgsOf<'import_backup'>['opts'] = { path: path.trim() };
  if (mode === 'password') opts.password = password;
  else opts.keyPath = keyPath.trim();
  return opts;
}

export function partiallyRestored(r: BackupImportResult): boolean {
  return r.secretsFailed > 0 || (r.fileTirrelSecretsFailed ?? 0) > 0 || r.fileTirrelRestoreFailed;
}

/**
 * The import signs everybody out, so what its result card would say is said
 * on the sign-in screen instead: that it is done, what did not come back,
 * and where the previous store is kept.
 */
export function importedNotice(r: BackupImportResult): string {
  const parts = ['Bundle imported — sign in with an account of the restored data.'];
  if (r.secretsFailed > 0)
    parts.push(`${r.secretsFailed} of ${r.secretsExpected} credentials could not be written to the OS keychain. Re-run the import, or re-enter those credentials under Authentications and Integrations.`);
  if (r.warning) parts.push(r.warning);
  parts.push(`Previous store kept at ${r.backupPath}.`);
  return parts.join(' ');
}

export interface Notice {
  text: string;
  tone: 'ok' | 'bad';
}

/** The size of a file in Drive: MB with one decimal, else whole KB, at least 1. */
export function driveSize(bytes: number): string {
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

/** A Drive creation time in the viewer's local date and time; unreadable text as it is. */
export function driveTime(text: string): string {
  const time = new Date(text);
  return text === '' || Number.isNaN(time.getTime()) ? text : time.toLocaleString();
}

/** What a disconnect tells: the grant is said to be revoked only when Google confirmed it. */
export function disconnectNotice(status: GdriveStatus): Notice {
  if (status.reason) {
    return {
      text: `Disconnected on this machine, but Google still holds the grant: ${status.reason}. Revoke it on your Google account's permissions page.`,
      tone: 'bad',
    };
  }
  return { text: 'Disconnected — the grant was revoked at Google too.', tone: 'ok' };
}
