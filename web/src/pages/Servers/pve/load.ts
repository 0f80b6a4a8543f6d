// The calls of the Proxmox views, shared by every panel and card: one overview
// answer per integration (held in the query cache), and one poller per task.
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import type { PveOverview, PveTask } from './model';

/** Where an integration's overview is held: panels and cards share one answer, and one load at a time. */
export const overviewKey = (integrationId: string) => ['get_pve_overview', integrationId] as const;

export function loadOverview(integrationId: string): Promise<PveOverview> {
  return invoke('get_pve_overview', { integrationId });
}

export const POLL_MS = 2500;
export const POLL_LIMIT_MS = 120_000;
export const PENDING_NOTE = 'Still pending after 2 minutes. No completion has been confirmed; check status again.';

const pollers = new Set<string>();

export interface PollHooks {
  /** False once the panel that started the poller closed or switched integration. */
  live: () => boolean;
  update: (task: PveTask) => void;
  /** The note the poller leaves, and the task it ended with. */
  done: (task: PveTask, note: string | null) => void;
  /** Set in tests. */
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/**
 * Follows a task until it is resolved or unknown, or two minutes passed. An
 * unknown task is asked about only when the user asked ("Check status").
 */
export async function pollTask(task: PveTask, asked: boolean, hooks: PollHooks): Promise<void> {
  const key = `${task.serverId}\u0000${task.id}`;
  if (task.state === 'succeeded' || task.state === 'failed') return;
  if (task.state === 'unknown' && !asked) return;
  if (pollers.has(key)) return;
  pollers.add(key);
  const sleep = hooks.sleep ?? wait;
  const now = hooks.now ?? Date.now;
  const started = now();
  let current = task;
  try {
    let first = true;
    for (;;) {
      if (!(first && asked)) await sleep(POLL_MS);
      first = false;
      if (!hooks.live()) return;
      if (now() - started >= POLL_LIMIT_MS) {
        hooks.done(current, PENDING_NOTE);
        return;
      }
      try {
        current = await invoke('get_pve_task_status', { serverId: task.serverId, taskId: task.id });
      } catch (err) {
        if (hooks.live()) hooks.done(current, `Status check failed; task remains unconfirmed: ${errorText(err)}`);
        return;
      }
      if (!hooks.live()) return;
      hooks.update(current);
      if (current.state === 'succeeded' || current.state === 'failed' || current.state === 'unknown') {
        hooks.done(current, null);
        return;
      }
    }
  } finally {
    pollers.delete(key);
  }
}
