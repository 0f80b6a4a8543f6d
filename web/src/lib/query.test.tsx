// The query cache's invalidation: a change reloads the answers it touched,
// only those, and none a view already read again after the change.
import { cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeCore } from '../test/fakeCore';
import { CoreQueries } from './CoreQueries';
import { invoke, resetTransportForTests } from './ipc';
import { useListing, useListingReader } from './listings';
import { createQueryClient, touchedBy, useCoreQuery } from './query';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

function setUp() {
  const fake = installFakeCore({ list_servers: () => [], list_auths: () => [], add_auth: () => null, login: () => null, update_server: () => null });
  const client = createQueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <CoreQueries client={client}>{children}</CoreQueries>;
  const view = renderHook(
    () => ({
      servers: useCoreQuery(['list_servers'], () => invoke('list_servers')),
      auths: useCoreQuery(['list_auths'], () => invoke('list_auths')),
    }),
    { wrapper },
  );
  const count = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;
  return { view, count };
}

describe('invalidation by key', () => {
  it.each([
    ['add_auth', { list_servers: 1, list_auths: 2 }],
    ['login', { list_servers: 2, list_auths: 2 }],
  ])('a change through %s reloads %o', async (command, want) => {
    const { view, count } = setUp();
    await waitFor(() => expect(view.result.current.auths.data).toEqual([]));
    await waitFor(() => expect(view.result.current.servers.data).toEqual([]));
    await invoke(command as 'add_auth', { input: { name: 'k', kind: 'ssh-key', hint: '', secret: 's' } });
    await waitFor(() => expect({ list_servers: count('list_servers'), list_auths: count('list_auths') }).toEqual(want));
  });

  it('a reload the view starts after its change is not asked for again', async () => {
    const { view, count } = setUp();
    await waitFor(() => expect(view.result.current.servers.data).toEqual([]));
    await invoke('update_server', { id: 's', patch: {} });
    await view.result.current.servers.reload();
    // The change's own invalidation ran after the reload, and left it be.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(count('list_servers')).toBe(2);
  });

  it('a sign-in drops what was held for the last account at once', async () => {
    let asked = 0;
    installFakeCore({ list_users: () => (asked++ === 0 ? [{ id: 'admin' }] : new Promise(() => {})), login: () => null });
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <CoreQueries client={client}>{children}</CoreQueries>;
    const view = renderHook(() => useListing('list_users'), { wrapper });
    await waitFor(() => expect(view.result.current.data).toEqual([{ id: 'admin' }]));
    await invoke('login', { username: 'm', password: 'pw' });
    // Nothing of the last account is shown while the new one's answer comes.
    expect(client.getQueryData(['list_users'])).toBeUndefined();
    await waitFor(() => expect(view.result.current.data).toBeNull());
  });

  it('a command the table does not name touches everything', () => {
    expect(touchedBy('no_such_command')).toBe('all');
    expect(touchedBy('poll_metrics')).toEqual([]);
  });
});

describe('one answer per key', () => {
  function shared() {
    let users = [{ id: 'u1' }];
    const fake = installFakeCore({
      list_users: () => users,
      add_user: () => ((users = [...users, { id: 'u2' }]), users[1]),
      list_integrations: () => [{ id: 'i1', status: 'connected' }],
      add_auth: () => null,
      list_auths: () => [],
    });
    const view = renderHook(() => {
      const read = useListingReader();
      return {
        integrations: useListing('list_integrations'),
        auths: useListing('list_auths'),
        read,
        // A view whose answer is made of another key's, read through the cache.
        people: useCoreQuery(['people'], async () => (await read('list_users')).map((u) => u.id), { reads: ['list_users'] }),
      };
    });
    const count = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).length;
    return { view, count };
  }

  it('a view and a reader outside it are given the same answer', async () => {
    const { view, count } = shared();
    await waitFor(() => expect(view.result.current.integrations.data).toEqual([{ id: 'i1', status: 'connected' }]));
    expect(await view.result.current.read('list_integrations')).toBe(view.result.current.integrations.data);
    expect(count('list_integrations')).toBe(1);
  });

  it('a load that reads another key right after a change is given its new answer', async () => {
    const { view, count } = shared();
    await waitFor(() => expect(view.result.current.people.data).toEqual(['u1']));
    await invoke('add_user', { input: { username: 'b', password: 'pw', role: 'member' } });
    // The view's own reload, before the change's invalidation has run.
    await view.result.current.people.reload();
    expect(count('list_users')).toBe(2);
    await waitFor(() => expect(view.result.current.people.data).toEqual(['u1', 'u2']));
  });

  it('an answer a view set after its change is not loaded again', async () => {
    const { view, count } = shared();
    await waitFor(() => expect(view.result.current.auths.data).toEqual([]));
    await invoke('add_auth', { input: { name: 'k', kind: 'ssh-key', hint: '', secret: 's' } });
    view.result.current.auths.set([]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(count('list_auths')).toBe(1);
  });
});
