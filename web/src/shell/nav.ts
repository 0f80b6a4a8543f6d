// Which sections exist, in which order, and who may see each of them.
import type { ServerPermissions } from './types';

export type PageKey =
  | 'servers'
  | 'auth'
  | 'cloudflare'
  | 'integrations'
  | 'scheduler'
  | 'logs'
  | 'team'
  | 'backup'
  | 'files'
  | 'support'
  | 'organization'
  | 'settings'
  | 'profile';

export interface NavEntry {
  key: PageKey;
  label: string;
  /** Side-menu entry, or an account action in the top bar. */
  place: 'menu' | 'account';
}

export const NAV_ENTRIES: readonly NavEntry[] = [
  { key: 'servers', label: 'Servers', place: 'menu' },
  { key: 'auth', label: 'Authentications', place: 'menu' },
  { key: 'cloudflare', label: 'Cloudflare', place: 'menu' },
  { key: 'integrations', label: 'Integrations', place: 'menu' },
  { key: 'scheduler', label: 'Scheduler', place: 'menu' },
  { key: 'logs', label: 'Logs', place: 'menu' },
  { key: 'team', label: 'SSH Server & Teams', place: 'menu' },
  { key: 'backup', label: 'Backup & Transfer', place: 'menu' },
  { key: 'files', label: 'File Tirrel', place: 'menu' },
  { key: 'support', label: 'Support', place: 'account' },
  { key: 'organization', label: 'Organization', place: 'account' },
  { key: 'settings', label: 'Settings', place: 'account' },
];

export interface Viewer {
  isAdmin: boolean;
  grants: readonly ServerPermissions[];
  /** False in the desktop window until the core confirms the native file manager. */
  fileManagerSupported: boolean;
  /** The signed-in account is the owner of this installation's team membership. */
  ownsMembership?: boolean;
}

export function hasLogsRight(grants: readonly ServerPermissions[]): boolean {
  return grants.some((g) => Array.isArray(g.features) && g.features.includes('logs'));
}

export function canSee(key: PageKey, viewer: Viewer): boolean {
  switch (key) {
    case 'servers':
    case 'profile':
      return true;
    case 'logs':
      return viewer.isAdmin || hasLogsRight(viewer.grants);
    case 'files':
      return viewer.isAdmin && viewer.fileManagerSupported;
    case 'team':
      // The owner of a membership syncs, leaves and imports there.
      return viewer.isAdmin || viewer.ownsMembership === true;
    default:
      return viewer.isAdmin;
  }
}

export function visibleEntries(viewer: Viewer, place: NavEntry['place']): NavEntry[] {
  return NAV_ENTRIES.filter((e) => e.place === place && canSee(e.key, viewer));
}

/** Any key without a page of its own shows the Integrations page. */
export function resolvePage(key: string): PageKey {
  if (key === 'profile') return 'profile';
  return NAV_ENTRIES.some((e) => e.key === key) ? (key as PageKey) : 'integrations';
}

export function pageTitle(key: string): string {
  const page = resolvePage(key);
  if (page === 'profile') return 'Profile';
  return NAV_ENTRIES.find((e) => e.key === page)!.label;
}
