// Every page module is fetched on its first display.
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import type { PageKey } from './nav';
import type { PageProps } from './pageProps';

// Pages written before PageProps moved may still name it here; new ones import ./pageProps.
export type { PageProps };

type Page = LazyExoticComponent<ComponentType<PageProps>>;

export const PAGES: Record<PageKey, Page> = {
  servers: lazy(() => import('../pages/Servers/Servers')),
  auth: lazy(() => import('../pages/Authentications/Authentications')),
  cloudflare: lazy(() => import('../pages/Cloudflare/Cloudflare')),
  integrations: lazy(() => import('../pages/Integrations/Integrations')),
  scheduler: lazy(() => import('../pages/Scheduler/Scheduler')),
  logs: lazy(() => import('../pages/Logs/Logs')),
  team: lazy(() => import('../pages/Team/Team')),
  backup: lazy(() => import('../pages/BackupPage/BackupPage')),
  files: lazy(() => import('../pages/FileTirrel/FileTirrel')),
  support: lazy(() => import('../pages/Support/Support')),
  organization: lazy(() => import('../pages/Organization/Organization')),
  settings: lazy(() => import('../pages/Settings/Settings')),
  profile: lazy(() => import('../pages/Profile/Profile')),
};
