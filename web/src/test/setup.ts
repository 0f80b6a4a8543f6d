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

// The document has no modal dialogs of its own: open/close and Escape's cancel
// behave as a browser's do, enough for the dialogs' own handling to be tested.
if (typeof HTMLDialogElement !== 'undefined' && typeof HTMLDialogElement.prototype.showModal !== 'function') {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
    this.dataset.modal = '';
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute('open')) return;
    this.removeAttribute('open');
    delete this.dataset.modal;
    this.dispatchEvent(new Event('close'));
  };
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const open = [...document.querySelectorAll<HTMLDialogElement>('dialog[open][data-modal]')];
    const top = open[open.length - 1];
    if (top && top.dispatchEvent(new Event('cancel', { cancelable: true }))) top.close();
  });
}
