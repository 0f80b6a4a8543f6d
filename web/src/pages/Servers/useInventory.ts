// The inventory the Servers page shows: servers polled every few seconds, the
// credentials and integrations read with each foreground load.
import { useCallback, useMemo } from 'react';
import { useServerList } from '../../lib/inventory';
import { useListing } from '../../lib/listings';
import { normaliseServer, type Authentication, type Integration, type Server } from './model';

export const REFRESH_MS = 5_000;

export interface Inventory {
  servers: Server[] | null;
  /** A foreground load failed (background polls fail quietly). */
  loadError: boolean;
  auths: Authentication[];
  integrations: Integration[];
  reload: () => void;
  /** A record the core just answered with: shown at once, older list answers dropped. */
  onRecord: (record: Server) => void;
}

export function useInventory(isAdmin: boolean): Inventory {
  const servers = useServerList({ refreshMs: REFRESH_MS });
  const auths = useListing('list_auths');
  const integrations = useListing('list_integrations', { enabled: isAdmin });

  const { reload: reloadServers, set: setServers } = servers;
  const { reload: reloadAuths } = auths;
  const { reload: reloadIntegrations } = integrations;
  const reload = useCallback(() => {
    void reloadServers();
    void reloadAuths();
    if (isAdmin) void reloadIntegrations();
  }, [isAdmin, reloadServers, reloadAuths, reloadIntegrations]);

  const onRecord = useCallback(
    (record: Server) => {
      const fixed = normaliseServer(record);
      if (!fixed) return;
      setServers((list) => (list ?? []).map((s) => (s.id === fixed.id ? fixed : s)));
    },
    [setServers],
  );

  return useMemo(
    () => ({
      servers: servers.data,
      loadError: servers.error !== null,
      auths: auths.data ?? [],
      integrations: isAdmin ? (integrations.data ?? []) : [],
      reload,
      onRecord,
    }),
    [servers.data, servers.error, auths.data, integrations.data, isAdmin, reload, onRecord],
  );
}
