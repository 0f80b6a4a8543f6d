// What every page receives from the shell. Kept apart from the page list so
// pages and the list that loads them do not import each other.
import type { PageKey } from './nav';
import type { ServerPermissions, User } from './types';

export interface PageProps {
  user: User;
  isAdmin: boolean;
  /** A member's permissions per server; empty for an administrator. */
  grants: readonly ServerPermissions[];
  /** Moves to another section, optionally focused on one item of it. */
  navigate: (key: PageKey, focus?: unknown) => void;
  focus?: unknown;
  /** True in the desktop window, where native views (file manager) can draw. */
  desktop: boolean;
  /** The core has signed this window out (a restore does): the shell reads who is signed in again and shows `notice` on the way back in. */
  onSignedOut?: (notice: string) => void;
}
