// The notifications bell of the top bar: the core keeps the list, the bell asks for it again and again.
import { useEffect, useRef, useState } from 'react';
import { IconBell } from '../components/icons';
import { useOverlay } from '../components/overlays';
import { useCoreQuery } from '../lib/query';
import { invoke } from '../lib/ipc';
import type { Notification } from '../generated/commands';
import { asList } from '../lib/answers';

export type { Notification };

export const BELL_POLL_MS = 5_000;

export const isUnread = (n: Notification): boolean => n.readAt === null || n.readAt === undefined || n.readAt === '';

export function unreadCount(list: readonly Notification[]): number {
  return list.filter(isUnread).length;
}

export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > 99 ? '99+' : String(count);
}

export function ageText(addedAt: string, now: number): string {
  const seconds = Math.max(0, (now - new Date(addedAt).getTime()) / 1000);
  if (!Number.isFinite(seconds)) return '';
  if (seconds < 5) return 'just now';
  if (seconds < 60) return `${Math.floor(seconds)}s ago`;
  if (seconds < 3_600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86_400) return `${Math.floor(seconds / 3_600)}h ago`;
  return `${Math.floor(seconds / 86_400)}d ago`;
}

const DOT_TONES: Record<string, string> = { info: 'accent', warn: 'am', error: 'bad' };

async function loadNotifications(): Promise<Notification[]> {
  const answer = await invoke('list_notifications');
  // an odd answer counts as a failed one, so the list already shown stays
  if (!Array.isArray(answer)) throw new Error('list_notifications answered no list');
  return asList<Notification>(answer);
}

export function Bell() {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useOverlay(open);

  // Failures are never shown: the next poll tries again.
  const notifications = useCoreQuery(['list_notifications'], loadNotifications, { refreshMs: BELL_POLL_MS });
  const { reload } = notifications;
  const list = notifications.data ?? [];

  useEffect(() => {
    if (!open) return;
    void reload();
    const onPress = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onPress);
    return () => document.removeEventListener('pointerdown', onPress);
  }, [open, reload]);

  const unread = unreadCount(list);
  const badge = badgeText(unread);

  const markAll = async () => {
    try {
      await invoke('mark_all_notifications_read');
    } catch {
      return;
    }
    await reload();
  };

  const markOne = async (n: Notification) => {
    if (!isUnread(n)) return;
    try {
      await invoke('mark_notification_read', { id: n.id });
    } catch {
      return;
    }
    await reload();
  };

  const now = Date.now();
  return (
    <div className="bell" ref={box}>
      {/* The name stays "Notifications"; the count it shows is its description. */}
      <button
        type="button"
        className="icon-btn bell-btn"
        aria-label="Notifications"
        aria-describedby={badge !== null ? 'bell-count' : undefined}
        title="Notifications"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <IconBell />
        {badge !== null ? <span className="bell-badge">{badge}</span> : null}
      </button>
      {/* A description is read from a hidden element too. */}
      {badge !== null ? (
        <span id="bell-count" hidden>
          {badge} unread
        </span>
      ) : null}
      {open ? (
        <div className="bell-panel" role="dialog" aria-label="Notifications">
          <div className="bell-head">
            <h2>Notifications</h2>
            <button type="button" className="btn btn-small" disabled={unread === 0} onClick={markAll}>
              Mark all read
            </button>
          </div>
          {list.length === 0 ? (
            <div className="empty">
              <h3>No notifications</h3>
              <p>You're all caught up.</p>
            </div>
          ) : (
            <ul className="bell-list">
              {list.map((n) => {
                const tone = DOT_TONES[n.severity];
                return (
                  <li key={n.id}>
                    <button type="button" className={`bell-item${isUnread(n) ? ' unread' : ''}`} data-unread={isUnread(n) ? 'true' : undefined} onClick={() => markOne(n)}>
                      <span className="bell-line">
                        <span className={`bell-dot${tone ? ` dot-${tone}` : ''}`} aria-hidden="true" />
                        <span className="bell-title">{n.title}</span>
                        <span className="bell-age">{ageText(n.addedAt, now)}</span>
                      </span>
                      <span className="bell-body">{n.body}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      ) : null}
    </div>
  );
}
