// Waits end as soon as what they wait for is there; the bound only matters on
// a loaded machine, where a lazily loaded page can take many seconds to arrive
// (two cores shared with a build, say), so it is a backstop against a hang.
import { configure } from '@testing-library/react';
import { vi } from 'vitest';

configure({ asyncUtilTimeout: 30_000 });

// Every render and renderHook runs under a query cache of its own, as the page
// runs under one; a rerender keeps the one it was given.
vi.mock('@testing-library/react', async (importOriginal) => {
  const rtl = await importOriginal<typeof import('@testing-library/react')>();
  const { withFreshQueries } = await import('./queries');
  return {
    ...rtl,
    render: ((ui: Parameters<typeof rtl.render>[0], options?: Parameters<typeof rtl.render>[1]) =>
      rtl.render(ui, { ...options, wrapper: withFreshQueries(options?.wrapper as never) })) as typeof rtl.render,
    renderHook: ((cb: never, options?: { wrapper?: never }) => rtl.renderHook(cb, { ...options, wrapper: withFreshQueries(options?.wrapper) })) as typeof rtl.renderHook,
  };
});
