// The records of the core that the shell itself reads; they live once in lib/records.
import type { User } from '../generated/commands';

export type { AuthState, ServerPermissions, User, UserAccess } from '../generated/commands';

export function isAdmin(user: User | null | undefined): boolean {
  return user?.role === 'admin';
}
