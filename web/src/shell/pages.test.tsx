// Pages fetched ahead of their first display.
import { act, render, screen } from '@testing-library/react';
import { Suspense } from 'react';
import { describe, expect, it, vi } from 'vitest';
import type { PageKey } from './nav';
import type { PageProps } from './pageProps';
import { lazyPage, PAGES, preloadWhenIdle } from './pages';

const props = {} as PageProps;
const shown = (Page: ReturnType<typeof lazyPage>) =>
  render(
    <Suspense fallback={<p>Loading…</p>}>
      <Page {...props} />
    </Suspense>,
  );

describe('page modules', () => {
  it('a page fetched before its first display is drawn in the same pass, never behind the fallback', async () => {
    const load = vi.fn(() => Promise.resolve({ default: () => <p>the page</p> }));
    const Page = lazyPage(load);
    await Page.preload();
    await Page.preload();
    shown(Page);
    expect(screen.getByText('the page')).toBeTruthy();
    expect(screen.queryByText('Loading…')).toBeNull();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('one still on its way is drawn once it comes; a failed fetch is tried again at its display', async () => {
    let fail = true;
    const load = vi.fn(() => (fail ? Promise.reject(new Error('offline')) : Promise.resolve({ default: () => <p>the page</p> })));
    const Page = lazyPage(load);
    await expect(Page.preload()).rejects.toThrow('offline');
    fail = false;
    await act(async () => {
      shown(Page);
      await Page.preload();
    });
    expect(await screen.findByText('the page')).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(2);
  });

  it('fetches pages one at a time, each in an idle turn once the one before came, and stops when told', async () => {
    const turns: (() => void)[] = [];
    const idle = (run: () => void) => {
      turns.push(run);
      return () => undefined;
    };
    const keys: PageKey[] = ['servers', 'logs', 'team'];
    const preload = keys.map((k) => vi.spyOn(PAGES[k], 'preload').mockResolvedValue(undefined));
    const stop = preloadWhenIdle(keys, idle);
    expect(turns).toHaveLength(1);
    await act(async () => turns[0]());
    expect(preload.map((p) => p.mock.calls.length)).toEqual([1, 0, 0]);
    expect(turns).toHaveLength(2);
    stop();
    await act(async () => turns[1]());
    expect(preload.map((p) => p.mock.calls.length)).toEqual([1, 0, 0]);
    expect(turns).toHaveLength(2);
  });
});
