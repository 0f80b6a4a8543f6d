// What the Servers page judges of patching: fresh scans, the row badge, the
// fleet figure, the scripts a weekly apply schedule runs, and the auto-scan hours.
import type { PatchStatus, ServerPermissions } from '../../generated/commands';
import { featureAllowed } from './model';

export type { PatchApplyResult, PatchStatus, PatchUpdate } from '../../generated/commands';

const FRESH_MINUTES = 1440;
const FUTURE_SLACK_MS = 5000;
const CLASSIFYING = new Set(['apt', 'dnf', 'zypper']);

/** Scanned at most a day ago, and not more than 5 s ahead of this clock. */
export function isFresh(status: PatchStatus, now: number): boolean {
  const at = Date.parse(status.scannedAt);
  if (Number.isNaN(at)) return false;
  if (at - now > FUTURE_SLACK_MS) return false;
  return now - at <= FRESH_MINUTES * 60_000;
}

/** A fresh scan of a manager that marks security updates. */
export function classifies(status: PatchStatus, now: number): boolean {
  return isFresh(status, now) && CLASSIFYING.has(status.pm);
}

export const securityCount = (status: PatchStatus) => status.updates.filter((u) => u.security).length;

/** Administrators, and members whose grant for the server lists "patch". */
export function patchVisible(perms: readonly ServerPermissions[] | null, serverId: string): boolean {
  return featureAllowed(perms, serverId, 'patch');
}

export function anyPatchGrant(perms: readonly ServerPermissions[] | null): boolean {
  return perms === null || perms.some((p) => p.features.includes('patch'));
}

export interface Badge {
  text: string;
  hover: string;
  tone: '' | 'am' | 'bad';
}

export function patchBadge(status: PatchStatus | undefined, now: number): Badge {
  if (!status) return { text: 'patch status unknown', hover: 'No patch scan is available', tone: '' };
  if (status.error) return { text: 'scan failed', hover: status.error, tone: 'bad' };
  if (!classifies(status, now))
    return { text: 'security unknown', hover: 'Scan is stale or this package manager cannot classify security updates', tone: '' };
  const n = status.updates.length;
  if (n === 0) return { text: 'scanned · clear', hover: 'Fresh scan found no updates', tone: '' };
  const k = securityCount(status);
  const reboot = status.rebootRequired;
  return {
    text: `${n} upd · ${k} sec${reboot ? ' · reboot' : ''}`,
    hover: `${n} updates (${k} security)${reboot ? '; reboot required' : ''} — open Patches`,
    tone: k > 0 ? 'bad' : 'am',
  };
}

export interface SecurityFigure {
  flagged: number;
  known: number;
  total: number;
}

/** Among the view's servers whose patching the user sees, the fresh classifying scans and those with a security update. */
export function securityFigure(serverIds: readonly string[], statuses: ReadonlyMap<string, PatchStatus>, perms: readonly ServerPermissions[] | null, now: number): SecurityFigure {
  const ids = new Set(serverIds);
  return securityFigureAmong(serverIds.length, (id) => ids.has(id), statuses, perms, now);
}

/** The figure over `total` servers, those `shown` answers for: only scanned servers can count, so it walks the scans held, not the fleet. */
export function securityFigureAmong(total: number, shown: (id: string) => boolean, statuses: ReadonlyMap<string, PatchStatus>, perms: readonly ServerPermissions[] | null, now: number): SecurityFigure {
  let flagged = 0;
  let known = 0;
  for (const [id, s] of statuses) {
    if (!shown(id) || !patchVisible(perms, id)) continue;
    if (s.error || !classifies(s, now)) continue;
    known++;
    if (securityCount(s) > 0) flagged++;
  }
  return { flagged, known, total };
}

const SCRIPTS: Record<string, string> = {
  apt: '#!/bin/sh\nDEBIAN_FRONTEND=noninteractive apt-get -y upgrade',
  dnf: '#!/bin/sh\ndnf -y upgrade',
  zypper: '#!/bin/sh\nzypper -n up',
  apk: '#!/bin/sh\napk upgrade',
  pacman: '#!/bin/sh\npacman -Syu --noconfirm',
  brew: '#!/bin/sh\nbrew upgrade',
  winget: 'winget upgrade --all --silent',
};

/** The script of a weekly apply schedule, or null for a manager without one. */
export function applyScript(pm: string | undefined): string | null {
  return pm !== undefined && Object.hasOwn(SCRIPTS, pm) ? SCRIPTS[pm] : null;
}

export const securityApplySupported = (pm: string | undefined) => pm !== 'brew' && pm !== 'winget';

/** The whole hours typed; 0 for an empty, negative or unreadable entry. */
export function autoScanHours(text: string): number {
  const n = Number(text.trim());
  if (!Number.isFinite(n) || n < 0) return 0;
  return Math.floor(n);
}

export const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
