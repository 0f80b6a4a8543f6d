// The top-level File Tirrel page: where the platform has a native file view
// it draws in this area; elsewhere the page says so.
import { useEffect, useState } from 'react';
import { Card } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';

export default function FileTirrel({ desktop }: PageProps) {
  const [state, setState] = useState<{ kind: 'waiting' | 'attached' } | { kind: 'failed'; error: string }>({ kind: 'waiting' });

  useEffect(() => {
    if (!desktop) return;
    let alive = true;
    const r = document.querySelector('main')?.getBoundingClientRect();
    invoke('ft_attach', { x: r?.x ?? 0, y: r?.y ?? 0, w: r?.width ?? 0, h: r?.height ?? 0 })
      .then(() => alive && setState({ kind: 'attached' }))
      .catch((err) => alive && setState({ kind: 'failed', error: errorText(err) }));
    return () => {
      alive = false;
      invoke('ft_detach').catch(() => {});
    };
  }, [desktop]);

  return (
    <div className="page">
      <header className="page-head">
        <h1>File Tirrel</h1>
        <p className="page-sub">Your native file workspace — local folders, cloud targets and server files.</p>
      </header>
      {state.kind === 'attached' ? null : state.kind === 'failed' ? (
        <Card title="File Tirrel could not start">
          <p role="alert">{state.error}</p>
        </Card>
      ) : (
        <Card title="Native on the Mac app">
          <p>
            This preview runs in a browser, so the native view has nowhere to draw. In the Morvane Mac app this whole area IS File Tirrel — no separate window, no separate app.
          </p>
        </Card>
      )}
    </div>
  );
}
