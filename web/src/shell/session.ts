// The interface's side of signing in. The core decides who is signed in; the
// interface only remembers under "mv.session" that a remembered sign-in exists.
import { errorText } from '../lib/errors';
import { invoke } from '../lib/ipc';
import { KEYS } from '../lib/settings';
import { readKey, removeKey, writeKey } from '../lib/storage';
import { closeAllFloatingWindows } from './floating';
import { isAdmin, type AuthState, type ServerPermissions, type User } from './types';

export interface StartResult {
  user: User | null;
  authState: AuthState | null;
  startupError: string | null;
}

export async function startSession(): Promise<StartResult> {
  let authState: AuthState | null = null;
  let startupError: string | null = null;
  try {
    authState = await invoke('auth_state');
  } catch (err) {
    startupError = errorText(err);
  }
  if (authState?.currentUser) return { user: authState.currentUser, authState, startupError };

  if (readKey(KEYS.session) === '1') {
    try {
      const resumed = await invoke('resume_session');
      if (resumed) return { user: resumed, authState, startupError };
    } catch {
      // a remembered session that cannot be resumed is simply forgotten
    }
    removeKey(KEYS.session);
  }
  return { user: null, authState, startupError };
}

/** Every way in ends here; `keep` asks the core to remember this sign-in. */
export async function completeSignIn(user: User, keep: boolean): Promise<User> {
  if (!keep) {
    removeKey(KEYS.session);
    return user;
  }
  try {
    await invoke('remember_session');
    writeKey(KEYS.session, '1');
  } catch {
    removeKey(KEYS.session);
  }
  return user;
}

/** Administrators need no grants; a member whose grants cannot be read has none. */
export async function loadGrants(user: User): Promise<ServerPermissions[]> {
  if (isAdmin(user)) return [];
  try {
    const grants = await invoke('get_my_permissions');
    return Array.isArray(grants) ? grants : [];
  } catch {
    return [];
  }
}

/** `ask` false when the core has signed this window out already (an import does). */
export async function signOut(ask = true): Promise<AuthState | null> {
  closeAllFloatingWindows();
  try {
    if (ask) await invoke('logout');
  } catch {
    // the interface signs out regardless
  }
  removeKey(KEYS.session);
  try {
    return await invoke('auth_state');
  } catch {
    return null;
  }
}
