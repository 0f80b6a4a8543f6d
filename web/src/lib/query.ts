// The interface's one cache of the core's answers. Every listing a page shows
// is a query keyed by the command that reads it (and its arguments), so two
// views reading the same command share one answer, a reload whose answer
// equals the last keeps the records' identity (nothing re-renders), and a
// change made through the core invalidates the keys it touches, not all.
import { QueryClient, keepPreviousData, useQuery, useQueryClient, type Query, type QueryKey } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './errors';
import { CORE_CHANGED, type CommandName } from './ipc';

/** A fresh client; the page holds one for its life, each test render one of its own. */
export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        // The views decide when to load again (their polls, a change); a
        // failure is shown as the core's sentence, never retried behind it.
        retry: false,
        staleTime: 0,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        gcTime: 5 * 60_000,
      },
    },
  });
}

type Touch = readonly string[] | 'all';
const ALL: Touch = 'all';

// What each command that may change the core's state touches, by the read
// commands (query keys) whose answers it may change. A command met nowhere
// here touches everything, so a new command is never read stale.
const TOUCHES: Readonly<Record<string, Touch>> = {
  // accounts: a session change makes every answer another account's
  login: ALL,
  logout: ALL,
  register: ALL,
  apple_sign_in: ALL,
  membership_login: ALL,
  resume_session: ALL,
  remember_session: [],
  apple_sign_in_available: [],
  add_user: ['list_users', 'quorvel_status', 'list_log_events'],
  remove_user: ['list_users', 'quorvel_status', 'list_log_events'],
  update_user_role: ['list_users', 'quorvel_status', 'get_my_permissions', 'auth_state', 'get_current_user', 'list_log_events'],
  set_user_access: ['list_users', 'quorvel_status', 'get_my_permissions', 'list_log_events'],
  update_user_profile: ['list_users', 'get_current_user', 'auth_state', 'list_log_events'],
  change_user_password: ['list_log_events'],
  update_org_profile: ['get_org_profile', 'auth_state', 'list_log_events'],
  // inventory
  add_server: ['list_servers', 'list_log_events'],
  update_server: ['list_servers', 'list_log_events'],
  remove_server: ['list_servers', 'list_schedules', 'list_patch_statuses', 'quorvel_status', 'list_users', 'list_support_tokens', 'list_log_events'],
  add_auth: ['list_auths', 'list_log_events'],
  update_auth: ['list_auths', 'list_log_events'],
  remove_auth: ['list_auths', 'list_servers', 'list_log_events'],
  unreadable_secrets: [],
  connect_integration: ['list_integrations', 'list_servers', 'get_pve_overview', 'list_discovered_vms', 'list_log_events'],
  disconnect_integration: ['list_integrations', 'list_servers', 'get_pve_overview', 'list_discovered_vms', 'list_log_events'],
  test_ai_connection: [],
  import_vm: ['list_servers', 'list_discovered_vms', 'list_log_events'],
  run_pve_power_action: ['get_pve_overview', 'get_pve_vm_info', 'get_pve_task_status', 'list_log_events'],
  // event log, mail, notifications
  add_mail_rule: ['list_mail_rules', 'list_log_events'],
  update_mail_rule: ['list_mail_rules', 'list_log_events'],
  remove_mail_rule: ['list_mail_rules', 'list_log_events'],
  test_mail_rule: ['list_log_events'],
  send_test_mail: ['list_log_events'],
  export_log_events: [],
  purge_log_events: ['list_log_events'],
  set_log_retention: ['list_log_events'],
  push_notification: ['list_notifications'],
  mark_notification_read: ['list_notifications'],
  mark_all_notifications_read: ['list_notifications'],
  unread_count: [],
  // terminals, desktops, files, diagnostics: sessions and streams, no records
  open_terminal: [],
  write_terminal: [],
  resize_terminal: [],
  close_terminal: [],
  bulk_run: ['list_log_events'],
  remove_known_host: ['list_known_hosts', 'list_log_events'],
  open_rdp: [],
  close_rdp: [],
  rdp_key: [],
  rdp_pointer: [],
  pending_rdp_certificates: [],
  trust_rdp_certificate: ['pending_rdp_certificates'],
  reset_rdp_certificate: ['pending_rdp_certificates'],
  open_vnc: [],
  close_vnc: [],
  vnc_key: [],
  vnc_pointer: [],
  ft_attach: [],
  ft_detach: [],
  ft_layout: [],
  ft_server_attach: [],
  ft_server_close: [],
  ft_theme: [],
  local_home: [],
  local_list: [],
  local_mkdir: [],
  local_remove: [],
  local_rename: [],
  sftp_open: [],
  sftp_close: [],
  sftp_list: [],
  sftp_mkdir: [],
  sftp_remove: [],
  sftp_rename: [],
  sftp_upload: [],
  sftp_download: [],
  upload_to_cwd: [],
  poll_metrics: [],
  run_db_test: ['list_log_events'],
  run_load_test: ['list_log_events'],
  run_ping_test: ['list_log_events'],
  // team network
  detect_local_ips: [],
  issue_invite: ['quorvel_status', 'list_log_events'],
  enroll_member: ['quorvel_status', 'list_users', 'list_log_events'],
  remove_device: ['quorvel_status', 'list_log_events'],
  revoke_device: ['quorvel_status', 'list_log_events'],
  set_quorvel_config: ['quorvel_status', 'list_log_events'],
  export_team_file: [],
  // a membership brings or takes a whole team's records
  join_team: ALL,
  leave_quorvel: ALL,
  sync_member: ALL,
  import_team_file: ALL,
  // Cloudflare: a record's count in its zone changes with additions and
  // removals, never with an edit (the page counts its own changes itself).
  add_record: ['list_records', 'list_zones', 'export_dns', 'list_log_events'],
  update_record: ['list_records', 'export_dns', 'list_log_events'],
  delete_record: ['list_records', 'list_zones', 'export_dns', 'list_log_events'],
  transfer_record: ['list_records', 'list_zones', 'export_dns', 'list_log_events'],
  import_dns: ['list_records', 'list_zones', 'export_dns', 'list_log_events'],
  batch_operation: ['list_records', 'list_zones', 'list_zone_settings', 'export_dns', 'list_log_events'],
  export_dns: [],
  set_ssl_mode: ['list_zone_settings', 'list_zones', 'list_log_events'],
  // Of the settings, only Always Use HTTPS shows in a zone's summary, and the
  // page reloads the zones after that one itself.
  set_zone_setting: ['list_zone_settings', 'list_log_events'],
  add_access_rule: ['list_access_rules', 'list_log_events'],
  remove_access_rule: ['list_access_rules', 'list_log_events'],
  purge_cache: ['list_log_events'],
  zone_analytics: [],
  refresh_domain_expiry: ['list_domain_expiry'],
  // support: the page lays the ticket answered over its summary itself
  submit_ticket: ['list_log_events'],
  retry_ticket: ['list_log_events'],
  support_summary: [],
  mint_support_token: ['list_support_tokens', 'list_log_events'],
  revoke_support_token: ['list_support_tokens', 'list_log_events'],
  open_support_session: ['list_support_tokens'],
  close_support_session: ['list_support_tokens'],
  write_support_session: [],
  resize_support_session: [],
  // backup: a restore replaces every record
  export_backup: ['list_log_events'],
  import_backup: ALL,
  gdrive_connect: ['gdrive_status', 'gdrive_list', 'list_log_events'],
  gdrive_disconnect: ['gdrive_status', 'gdrive_list', 'list_log_events'],
  gdrive_backup_now: ['gdrive_status', 'gdrive_list', 'list_log_events'],
  gdrive_delete: ['gdrive_status', 'gdrive_list', 'list_log_events'],
  gdrive_list: [],
  gdrive_fetch: [],
  // scheduler and patching
  add_schedule: ['list_schedules', 'list_log_events'],
  update_schedule: ['list_schedules', 'list_log_events'],
  remove_schedule: ['list_schedules', 'list_schedule_runs', 'list_log_events'],
  run_schedule_now: ['list_schedules', 'list_schedule_runs', 'list_log_events'],
  scan_patches: ['list_patch_statuses', 'list_patch_history', 'list_log_events'],
  apply_patches: ['list_patch_statuses', 'list_patch_history', 'list_log_events'],
};

// A session change makes every answer another account's: they are dropped at
// once, so a view of the account signing in never shows the last one's.
const SESSION_CHANGES = new Set(['login', 'logout', 'register', 'apple_sign_in', 'membership_login', 'resume_session']);

/** The read commands a change through `command` may have made stale; 'all' for every one. */
export function touchedBy(command: string): Touch {
  return Object.hasOwn(TOUCHES, command) ? TOUCHES[command] : ALL;
}

/** Whether a change through `command` may have changed any of `reads`. */
export function touchesAny(command: string, reads: readonly string[]): boolean {
  const touched = touchedBy(command);
  return touched === 'all' || touched.some((r) => reads.includes(r));
}

/** The commands a query's answer comes from: its key's first part, and any it names in `meta.reads`. */
function readsOf(queryKey: QueryKey, meta: Record<string, unknown> | undefined): string[] {
  const reads = Array.isArray(meta?.reads) ? (meta.reads as string[]) : [];
  return typeof queryKey[0] === 'string' ? [queryKey[0], ...reads] : reads;
}

/** The command named by a core-changed notice. */
export function changedCommand(e: Event): string {
  const detail = (e as CustomEvent<unknown>).detail;
  return detail && typeof detail === 'object' && typeof (detail as { command?: unknown }).command === 'string' ? (detail as { command: string }).command : '';
}

/**
 * Invalidates, on each change through the core, the queries whose reads the
 * change touched. It runs once the view that made the change has had its turn:
 * a load started after the change already reads the new state, so its answer
 * is not asked for twice.
 */
export function invalidateOnChanges(client: QueryClient): () => void {
  const cache = client.getQueryCache();
  const order = orderOf(client);
  const stopWatching = cache.subscribe((event) => {
    if (event.type === 'updated' && event.action.type === 'fetch') order.started.set(event.query, ++order.seq);
  });
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const onChange = (e: Event) => {
    const at = ++order.seq;
    order.lastChange = at;
    const command = changedCommand(e);
    if (SESSION_CHANGES.has(command)) {
      void client.resetQueries();
      return;
    }
    const touched = touchedBy(command);
    if (touched.length === 0) return;
    const stale = cache.findAll({ predicate: (q) => touched === 'all' || readsOf(q.queryKey, q.meta).some((r) => touched.includes(r)) });
    // Stale at once: a load that reads another answer through the cache
    // right after the change (a view's own reload) must not be given the old one.
    for (const q of stale) q.invalidate();
    const timer = setTimeout(() => {
      timers.delete(timer);
      // A load started since the change reads it, landed or not.
      const due = new Set(stale.filter((q) => (order.started.get(q) ?? 0) <= at));
      if (due.size > 0) void client.refetchQueries({ predicate: (q) => due.has(q), type: 'active' });
    }, 0);
    timers.add(timer);
  };
  window.addEventListener(CORE_CHANGED, onChange);
  return () => {
    window.removeEventListener(CORE_CHANGED, onChange);
    stopWatching();
    for (const t of timers) clearTimeout(t);
  };
}

/** When loads started and the last change landed, in one order per client. */
interface Order {
  seq: number;
  lastChange: number;
  started: WeakMap<Query, number>;
}
const orders = new WeakMap<QueryClient, Order>();
function orderOf(client: QueryClient): Order {
  let order = orders.get(client);
  if (!order) orders.set(client, (order = { seq: 0, lastChange: 0, started: new WeakMap() }));
  return order;
}

export interface CoreQuery<T> {
  /** The latest answer; null until the first one arrives. */
  data: T | null;
  /** True until an answer for the current key is held (the previous key's may show meanwhile). */
  readonly pending: boolean;
  /** The core's sentence when the latest foreground load failed. */
  error: string | null;
  /** True while a load runs (reading it subscribes the view to every load). */
  readonly busy: boolean;
  /** Loads again now; a background reload keeps a failure quiet. */
  reload(options?: { background?: boolean }): Promise<void>;
  /** Replaces the held answer (after a change made here) and drops answers already on their way. */
  set(update: T | ((current: T | null) => T)): void;
}

export interface CoreQueryOptions {
  /** Polls in the background at this period. */
  refreshMs?: number;
  /** No load at all while false. */
  enabled?: boolean;
  /** Commands besides the key's first part that the answer comes from. */
  reads?: readonly CommandName[];
  /** Whether the poll goes on while the document is hidden (it does unless told). */
  pollWhenHidden?: boolean;
  /**
   * The answer is forgotten once no view shows it, and a new key starts
   * empty: for views that load afresh each time they open.
   */
  afresh?: boolean;
  /** Whether the previous key's answer shows while a new key's first one comes (unless afresh, it does). */
  keepPrevious?: boolean;
  /** A failed poll shows its sentence (until an answer comes) instead of staying quiet. */
  pollErrors?: boolean;
}

/**
 * A command's answer held in the cache for a view, under `key`: loaded on
 * first use and when the key changes (the previous answer stays shown
 * meanwhile), optionally polled; background failures stay quiet and keep the
 * last answer.
 */
export function useCoreQuery<T>(key: QueryKey, load: () => Promise<T>, options: CoreQueryOptions = {}): CoreQuery<T> {
  const { refreshMs, enabled = true, reads, pollWhenHidden = true, afresh = false, keepPrevious = !afresh, pollErrors = false } = options;
  const client = useQueryClient();
  const loader = useRef(load);
  loader.current = load;
  const query = useQuery({
    queryKey: key,
    queryFn: () => loader.current(),
    enabled,
    refetchInterval: refreshMs ?? false,
    refetchIntervalInBackground: pollWhenHidden,
    placeholderData: keepPrevious ? keepPreviousData : undefined,
    gcTime: afresh ? 0 : undefined,
    meta: reads ? { reads } : undefined,
  });
  // A foreground reload's failure is shown; a poll's or a change's is not.
  const [reloadError, setReloadError] = useState<{ error: string; at: number } | null>(null);
  const keyText = JSON.stringify(key);
  const keyRef = useRef(key);
  keyRef.current = key;
  useEffect(() => setReloadError(null), [keyText]);

  const reload = useCallback(
    async ({ background = false }: { background?: boolean } = {}) => {
      const k = keyRef.current;
      const state = client.getQueryState(k);
      // A poll never overtakes a load still on its way: on a slow core it
      // would otherwise drop every answer before it lands.
      if (background && state?.fetchStatus === 'fetching') return;
      try {
        await client.fetchQuery({ queryKey: k, queryFn: () => loader.current(), staleTime: 0, meta: reads ? { reads } : undefined });
        if (!background) setReloadError(null);
      } catch (err) {
        if (!background && JSON.stringify(keyRef.current) === JSON.stringify(k)) setReloadError({ error: errorText(err), at: Date.now() });
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client],
  );

  const set = useCallback(
    (update: T | ((current: T | null) => T)) => {
      const k = keyRef.current;
      // A load started before the latest change would bring back what the
      // change replaced; one started after it reads the change and may land.
      const q = client.getQueryCache().find({ queryKey: k, exact: true });
      const order = orderOf(client);
      if (q && q.state.fetchStatus === 'fetching' && (order.started.get(q) ?? 0) < order.lastChange) void client.cancelQueries({ queryKey: k, exact: true });
      client.setQueryData<T>(k, (current) => (typeof update === 'function' ? (update as (c: T | null) => T)(current ?? null) : update));
      // What the view set after a change is that change's answer: the
      // change's own invalidation leaves it be, as it would a load.
      const held = client.getQueryCache().find({ queryKey: k, exact: true });
      if (held) order.started.set(held, ++order.seq);
    },
    [client],
  );

  const data = (query.data as T | undefined) ?? null;
  const loadError = query.isLoadingError && !query.isPlaceholderData ? errorText(query.error) : null;
  // A newer answer clears a reload's failure.
  const shownReloadError = reloadError && reloadError.at >= query.dataUpdatedAt ? reloadError.error : null;
  const pollError = pollErrors && query.isRefetchError ? errorText(query.error) : null;
  const error = loadError ?? pollError ?? shownReloadError;
  return {
    data,
    get pending() {
      return query.isPending || query.isPlaceholderData;
    },
    error,
    // Read lazily: only a view that shows it is drawn again at each load.
    get busy() {
      return query.isFetching;
    },
    reload,
    set,
  };
}
