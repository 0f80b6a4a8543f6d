// The pinned SSH host keys, and unpinning one after a legitimate rekey.
import { useEffect, useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { useToast } from '../../components/Toasts';
import { EmptyState, Notice } from '../../components/ui';
import { Table } from '../../components/Table';
import { useCoreQuery } from '../../lib/query';
import { useRequests } from '../../lib/requests';
import { invoke } from '../../lib/ipc';
import type { KnownHost } from '../../generated/commands';
import { asKnownHosts } from '../../lib/answers';

export function knownHostAdded(iso: string): string {
  const t = Date.parse(iso);
  return Number.isFinite(t) ? new Date(t).toLocaleString() : '—';
}

export function KnownHosts({ onCount }: { onCount: (n: number) => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const pins = useCoreQuery(['list_known_hosts'], async () => asKnownHosts(await invoke('list_known_hosts')));
  const unpinning = useRequests();
  const [busyKey, setBusyKey] = useState<string | null>(null);

  useEffect(() => {
    if (pins.data) onCount(pins.data.length);
  }, [pins.data, onCount]);

  const unpin = async (pin: KnownHost) => {
    const where = `${pin.host}:${pin.port}`;
    const ok = await confirm({
      title: 'Unpin host key',
      message: `Unpin ${where}? The next SSH connection to this host will trust whatever key it presents (trust-on-first-use again). Only do this after a legitimate reinstall of that host.`,
      confirmLabel: 'Unpin',
      danger: true,
    });
    if (!ok) return;
    setBusyKey(where);
    const outcome = await unpinning.run(() => invoke('remove_known_host', { host: pin.host, port: pin.port }));
    if (!unpinning.alive()) return;
    setBusyKey(null);
    if (!outcome) return;
    if (outcome.ok) {
      toast.push(`Unpinned ${where}.`, 'ok');
      void pins.reload();
    } else {
      toast.push(outcome.error, 'bad');
    }
  };

  return (
    <section className="known-hosts">
      <h2>Known hosts</h2>
      <p className="page-sub">
        Trust-on-first-use SSH host key pins. Every server, jump hop, and PVE/metrics connection pins the remote key on first contact; a later mismatch fails the connection instead of silently trusting it — unpin here only after a legitimate reinstall of the host.
      </p>
      {pins.data === null ? (
        pins.error !== null ? <Notice tone="bad">Failed to load known hosts: {pins.error}</Notice> : <p className="loading">Loading known hosts…</p>
      ) : pins.data.length === 0 ? (
        <EmptyState title="No pinned hosts yet" hint="A pin is recorded automatically the first time this app connects to a host over SSH." />
      ) : (
        <Table
          className="known-hosts-table"
          rows={pins.data}
          rowKey={(pin) => `${pin.host}:${pin.port}`}
          columns={[
            { head: 'Host', className: 'mono', cell: (pin) => `${pin.host}:${pin.port}` },
            { head: 'Algorithm', className: 'mono known-host-algorithm', cell: (pin) => pin.algorithm },
            { head: 'Fingerprint', className: 'mono known-host-fp', cellProps: (pin) => ({ title: pin.fingerprint }), cell: (pin) => pin.fingerprint },
            { head: 'Added', cell: (pin) => knownHostAdded(pin.addedAt) },
            {
              label: 'Actions',
              cell: (pin) => {
                const where = `${pin.host}:${pin.port}`;
                return (
                  <button type="button" className="btn btn-small" title="Unpin — the next connection will trust whatever key it presents" disabled={busyKey === where} onClick={() => void unpin(pin)}>
                    {busyKey === where ? 'Unpinning…' : 'Unpin'}
                  </button>
                );
              },
            },
          ]}
        />
      )}
    </section>
  );
}
