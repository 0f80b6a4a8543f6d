import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetTransportForTests } from '../lib/ipc';
import { installFakeCore } from '../test/fakeCore';
import { Bell, ageText } from './Bell';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  vi.useRealTimers();
});

const note = (i: number, readAt: string | null = null) => ({ id: `n${i}`, kind: 'x', title: `title ${i}`, body: `<b>${i}</b>`, severity: 'warn', addedAt: new Date().toISOString(), readAt });
const tick = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

describe('bell', () => {
  it.each([
    [3_000, 'just now'],
    [59_000, '59s ago'],
    [90 * 60_000, '1h ago'],
    [30 * 3_600_000, '1d ago'],
    [61 * 60_000 - 1, '1h ago'],
  ])('an entry %i ms old reads %s', (ms, text) => {
    const now = Date.UTC(2026, 0, 2);
    expect(ageText(new Date(now - ms).toISOString(), now)).toBe(text);
  });

  it('polls every 5 s, badges 99+, and mark all read clears it', async () => {
    vi.useFakeTimers();
    let list = Array.from({ length: 150 }, (_, i) => note(i));
    const fake = installFakeCore({
      list_notifications: () => list,
      mark_all_notifications_read: () => {
        list = list.map((n) => ({ ...n, readAt: 'now' }));
        return null;
      },
    });
    render(<Bell />);
    await tick(0);
    // The name stays what it is; the count it shows is the button's description.
    const bell = screen.getByRole('button', { name: 'Notifications', description: '99+ unread' });
    expect(bell.textContent).toBe('99+');
    await tick(4_900);
    expect(fake.calls.filter((c) => c.cmd === 'list_notifications')).toHaveLength(1);
    await tick(100);
    expect(fake.calls.filter((c) => c.cmd === 'list_notifications')).toHaveLength(2);

    fireEvent.click(bell);
    await tick(0);
    expect(screen.getAllByText('<b>1</b>').length).toBe(1); // bodies are text, never markup
    fireEvent.click(screen.getByRole('button', { name: 'Mark all read' }));
    await tick(0);
    expect(bell.textContent).toBe('');
    expect((screen.getByRole('button', { name: 'Mark all read' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('marks an unread entry, ignores a read one, and keeps the list when a poll fails', async () => {
    vi.useFakeTimers();
    let fail = false;
    let odd = false;
    const fake = installFakeCore({
      list_notifications: () => {
        if (fail) throw 'boom';
        if (odd) return { notifications: [] };
        return [note(1), note(2, 'earlier')];
      },
      mark_notification_read: () => null,
    });
    render(<Bell />);
    await tick(0);
    fireEvent.click(screen.getByRole('button', { name: /Notifications/ }));
    await tick(0);
    fireEvent.click(screen.getByText('title 2'));
    fireEvent.click(screen.getByText('title 1'));
    await tick(0);
    expect(fake.calls.filter((c) => c.cmd === 'mark_notification_read').map((c) => c.args)).toEqual([{ id: 'n1' }]);
    fail = true;
    await tick(5_000);
    expect(screen.getByText('title 2')).toBeTruthy();
    [fail, odd] = [false, true];
    await tick(5_000);
    expect(screen.getByText('title 2')).toBeTruthy();
  });

  it('a poll that left before mark all read cannot bring the old badge back; nothing polls once the bell is gone', async () => {
    vi.useFakeTimers();
    let read = false;
    let release: (() => void) | null = null;
    let holdNext = false;
    const fake = installFakeCore({
      list_notifications: () => {
        const answer = [note(1, read ? 'now' : null), note(2, read ? 'now' : null)];
        if (!holdNext) return answer;
        holdNext = false;
        return new Promise((resolve) => (release = () => resolve(answer)));
      },
      mark_all_notifications_read: () => {
        read = true;
        return null;
      },
    });
    const { unmount } = render(<Bell />);
    await tick(0);
    const bell = screen.getByRole('button', { name: /Notifications/ });
    fireEvent.click(bell);
    await tick(0);
    expect(bell.textContent).toBe('2');

    holdNext = true;
    await tick(5_000); // this poll's answer, both unread, is held back
    fireEvent.click(screen.getByRole('button', { name: 'Mark all read' }));
    await tick(0);
    expect(bell.textContent).toBe('');
    release!();
    await tick(0);
    expect(bell.textContent).toBe('');

    const polls = fake.calls.filter((c) => c.cmd === 'list_notifications').length;
    unmount();
    await tick(20_000);
    expect(fake.calls.filter((c) => c.cmd === 'list_notifications')).toHaveLength(polls);
  });
});
