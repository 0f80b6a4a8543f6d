// The query cache's invalidation: a change reloads the answers it touched,
// only those, and none a view already read again after the change.
import { cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeCore } from '../test/fakeCore';
import { CoreQueries } from './CoreQueries';
import { invoke, resetTransportForTests } from './ipc';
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

  it('a command the table does not name touches everything', () => {
    expect(touchedBy('no_such_command')).toBe('all');
    expect(touchedBy('poll_metrics')).toEqual([]);
  });
});
