import type { ReactNode } from 'react';
import { Card, EmptyState } from './ui';

/** Stands in for a section whose page has not landed yet. */
export function PagePlaceholder({ title, subtitle, hint }: { title: string; subtitle?: string; hint?: ReactNode }) {
  return (
    <div className="page">
      <header className="page-head">
        <h1>{title}</h1>
        {subtitle ? <p className="page-sub">{subtitle}</p> : null}
      </header>
      <Card title={title}>
        <EmptyState title="Nothing to show yet" hint={hint ?? 'This section is not part of this build yet.'} />
      </Card>
    </div>
  );
}
