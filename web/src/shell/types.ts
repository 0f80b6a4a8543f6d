// The records of the core that the shell itself reads.

export interface User {
  id: string;
  username: string;
  role: string;
  addedAt?: string;
  displayName?: string;
  email?: string;
  appleUserId?: string | null;
}

export interface UserAccess {
  userId: string;
  serverIds: string[];
  level: string;
  features: string[];
}

/** What the signed-in member may do on one server (get_my_permissions). */
export interface ServerPermissions {
  serverId: string;
  features: string[];
  writable: boolean;
}

export interface AuthState {
  hasUsers: boolean;
  currentUser: User | null;
  orgName?: string | null;
  dataDir?: string | null;
}

export function isAdmin(user: User | null | undefined): boolean {
  return user?.role === 'admin';
}
