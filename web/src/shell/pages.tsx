// Every page module is fetched before its first display where it can be: all
// of them one by one while the window is idle after sign-in, and a page at
// once when its menu entry is pointed at or focused. A page whose module has
// come is drawn in the same pass as its menu click; only one still on its
// way suspends (behind Layout's one Suspense boundary), and a suspended pass
// is what made every first visit cost about a third of a second whatever its data.
import { createElement, use, type ComponentType } from 'react';
import type { PageKey } from './nav';
import type { PageProps } from './pageProps';

// Pages written before PageProps moved may still name it here; new ones import ./pageProps.
export type { PageProps };

type Module = { default: ComponentType<PageProps> };
type Page = ComponentType<PageProps> & { preload: () => Promise<unknown> };

export function lazyPage(load: () => Promise<Module>): Page {
  let loaded: ComponentType<PageProps> | undefined;
  let pending: Promise<unknown> | undefined;
  // A failed fetch is tried again by the next call, not remembered.
  const preload = () =>
    (pending ??= load().then(
      (m) => {
        loaded = m.default;
      },
      (e: unknown) => {
        pending = undefined;
        throw e;
      },
    ));
  function LazyPage(props: PageProps) {
    if (loaded) return createElement(loaded, props);
    use(preload());
    return loaded ? createElement(loaded, props) : null;
  }
  return Object.assign(LazyPage, { preload });
}

export const PAGES: Record<PageKey, Page> = {
  servers: lazyPage(() => import('../pages/Servers/Servers')),
  auth: lazyPage(() => import('../pages/Authentications/Authentications')),
  cloudflare: lazyPage(() => import('../pages/Cloudflare/Cloudflare')),
  integrations: lazyPage(() => import('../pages/Integrations/Integrations')),
  scheduler: lazyPage(() => import('../pages/Scheduler/Scheduler')),
  logs: lazyPage(() => import('../pages/Logs/Logs')),
  team: lazyPage(() => import('../pages/Team/Team')),
  backup: lazyPage(() => import('../pages/BackupPage/BackupPage')),
  files: lazyPage(() => import('../pages/FileTirrel/FileTirrel')),
  support: lazyPage(() => import('../pages/Support/Support')),
  organization: lazyPage(() => import('../pages/Organization/Organization')),
  settings: lazyPage(() => import('../pages/Settings/Settings')),
  profile: lazyPage(() => import('../pages/Profile/Profile')),
};

/** Fetches one page's module now; a failure is left to its first display, which shows it. */
export function preloadPage(key: PageKey): void {
  PAGES[key].preload().catch(() => undefined);
}

type Idle = (run: () => void) => () => void;
const onIdle: Idle =
  typeof requestIdleCallback === 'function'
    ? (run) => {
        const id = requestIdleCallback(run, { timeout: 2000 });
        return () => cancelIdleCallback(id);
      }
    : (run) => {
        const id = setTimeout(run, 50);
        return () => clearTimeout(id);
      };

/**
 * Fetches `keys`' modules one at a time, each in an idle moment once the one
 * before has come, so the fetches never crowd the page being used; the
 * answer stops what has not started.
 */
export function preloadWhenIdle(keys: readonly PageKey[], idle: Idle = onIdle): () => void {
  let stopped = false;
  let cancel = () => {};
  const next = (i: number) => {
    if (stopped || i >= keys.length) return;
    cancel = idle(() => {
      if (stopped) return;
      PAGES[keys[i]]
        .preload()
        .catch(() => undefined)
        .then(() => next(i + 1));
    });
  };
  next(0);
  return () => {
    stopped = true;
    cancel();
  };
}
