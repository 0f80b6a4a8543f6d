// The root of the query cache: every view below reads the core's answers
// through one client, and each change made through the core invalidates the
// answers it touched.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useEffect, type ReactNode } from 'react';
import { invalidateOnChanges } from './query';

export function CoreQueries({ client, children }: { client: QueryClient; children: ReactNode }) {
  useEffect(() => invalidateOnChanges(client), [client]);
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}
