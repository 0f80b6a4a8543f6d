// Each rendering in a test gets a query cache of its own, so no answer held
// for one case is read by the next.
import type { ComponentType, ReactNode } from 'react';
import { CoreQueries } from '../lib/CoreQueries';
import { createQueryClient } from '../lib/query';

export function withFreshQueries(Inner?: ComponentType<{ children: ReactNode }>): ComponentType<{ children: ReactNode }> {
  const client = createQueryClient();
  return function FreshQueries({ children }: { children: ReactNode }) {
    return <CoreQueries client={client}>{Inner ? <Inner>{children}</Inner> : children}</CoreQueries>;
  };
}
