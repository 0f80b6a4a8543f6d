// What an answer draws again on the Servers page: a metrics answer its own
// server's card alone, a listing equal to the last nothing at all.
import { act, cleanup, render, screen, waitFor, within } from '@testing-library/react';
import { Profiler, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { ToastProvider } from '../../components/Toasts';
import { CoreQueries } from '../../lib/CoreQueries';
import { SERVERS_KEY } from '../../lib/inventory';
import { resetTransportForTests, type Args } from '../../lib/ipc';
import { createQueryClient } from '../../lib/query';
import type { PageProps } from '../../shell/pageProps';
import { installFakeCore } from '../../test/fakeCore';
import { metrics, server } from './fixtures';
import type { Metrics } from './model';
import Servers from './Servers';

// Each card's figures are drawn inside a profiler of their own, which counts
// their commits: a card drawn again draws its figures again. (The grid draws
// the card from its own module, so the figures are where a count can sit.)
const draws = new Map<string, number>();
vi.mock('./Figures', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./Figures')>();
  const count = (id: string) => draws.set(id, (draws.get(id) ?? 0) + 1);
  return {
    ...actual,
    CardFigures: (props: Parameters<typeof actual.CardFigures>[0]): ReactNode => (
      <Profiler id={props.server.id} onRender={() => count(props.server.id)}>
        <actual.CardFigures {...props} />
      </Profiler>
    ),
  };
});

afterEach(() => {
  cleanup();
  resetTransportForTests();
  draws.clear();
});

const admin = { user: { id: 'u1', username: 'admin', role: 'admin' }, isAdmin: true, grants: [], navigate: () => {}, desktop: false } as unknown as PageProps;
const IDS = ['srv-1', 'srv-2', 'srv-3'];

function fleet() {
  const polls = new Map<string, (m: Metrics) => void>();
  const fake = installFakeCore({
    list_servers: () => IDS.map((id, i) => server({ id, name: `web-0${i + 1}` })),
    list_auths: () => [],
    list_integrations: () => [],
    list_patch_statuses: () => [],
    // Each server's poll waits until the case answers it.
    poll_metrics: ({ serverId }: Args) => new Promise<Metrics>((resolve) => polls.set(serverId as string, resolve)),
  });
  const client = createQueryClient();
  const view = render(
    <CoreQueries client={client}>
      <ToastProvider>
        <ConfirmProvider>
          <Servers {...admin} />
        </ConfirmProvider>
      </ToastProvider>
    </CoreQueries>,
  );
  return { fake, client, polls, view };
}

const card = (name: string) => screen.getByRole('article', { name });
// Lets the query cache hand on what it batched, and React draw it.
const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve, 0)));

describe('what an answer draws again', () => {
  it('a metrics answer draws its own card only', async () => {
    const { polls } = fleet();
    await screen.findByRole('article', { name: 'web-03' });
    await waitFor(() => expect([...polls.keys()].sort()).toEqual(IDS));
    await settle();
    draws.clear();
    await act(async () => polls.get('srv-2')!(metrics({ serverId: 'srv-2', updatedAt: new Date().toISOString() })));
    await waitFor(() => expect(within(card('web-02')).getByText('RX 100 kbit/s')).toBeTruthy());
    await settle();
    expect(Object.fromEntries(draws)).toEqual({ 'srv-2': draws.get('srv-2') });
    expect(draws.get('srv-2')).toBeGreaterThan(0);
    expect(within(card('web-01')).getByText('Waiting for metrics')).toBeTruthy();
  });

  it('a listing equal to the last draws no card, a changed one draws them', async () => {
    const { fake, client } = fleet();
    await screen.findByRole('article', { name: 'web-03' });
    await settle();
    draws.clear();
    const listed = () => fake.calls.filter((c) => c.cmd === 'list_servers').length;
    const before = listed();
    const shown = client.getQueryData(SERVERS_KEY);
    await act(() => client.refetchQueries({ queryKey: SERVERS_KEY }));
    await settle();
    expect(listed()).toBe(before + 1);
    // The records kept their identity, so nothing was drawn.
    expect(client.getQueryData(SERVERS_KEY)).toBe(shown);
    expect(draws.size).toBe(0);

    // The same road with a changed answer does draw: the count above is not blind.
    client.setQueryData(SERVERS_KEY, (list: unknown) => (list as { id: string; name: string }[]).map((s) => (s.id === 'srv-3' ? { ...s, name: 'web-33' } : s)));
    await screen.findByRole('article', { name: 'web-33' });
    expect(draws.get('srv-3')).toBeGreaterThan(0);
  });

  it('leaving the page gives up every poll still on its way', async () => {
    const { fake, polls, view } = fleet();
    await waitFor(() => expect([...polls.keys()].sort()).toEqual(IDS));
    const asked = fake.calls.filter((c) => c.cmd === 'poll_metrics');
    expect(asked.map((c) => c.signal?.aborted)).toEqual(IDS.map(() => false));
    view.unmount();
    expect(asked.map((c) => c.signal?.aborted)).toEqual(IDS.map(() => true));
  });
});
