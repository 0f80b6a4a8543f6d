// The "Hypervisor" card of a server imported from Proxmox: what the host
// allocates to the guest, read through the host every 8 seconds.
import { useCallback, useEffect, useState } from 'react';
import { Card } from '../../../components/ui';
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import { FactRows } from '../Figures';
import { formatUptime, powerTone, type PveVmInfo } from './model';

export const HYPERVISOR_MS = 8000;

export function HypervisorCard({ serverId }: { serverId: string }) {
  const [info, setInfo] = useState<PveVmInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);

  const load = useCallback(
    (live: () => boolean) =>
      invoke('get_pve_vm_info', { serverId })
        .then((v) => {
          if (!live()) return;
          setInfo(v);
          setError(null);
        })
        .catch((err) => live() && setError(errorText(err))),
    [serverId],
  );

  useEffect(() => {
    let alive = true;
    const live = () => alive;
    void load(live);
    const timer = setInterval(() => void load(live), HYPERVISOR_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [load, attempt]);

  const tone = powerTone(info?.status);
  return (
    <Card title="Hypervisor" subtitle="Proxmox VE" className="hypervisor-card">
      {error !== null ? (
        <p className="note">
          Hypervisor info unavailable: {error}{' '}
          <button type="button" className="btn btn-small" onClick={() => setAttempt((n) => n + 1)}>
            Retry
          </button>
        </p>
      ) : info ? (
        <>
          <FactRows
            rows={[
              ['Node', info.node],
              ['VMID', String(info.vmid)],
              ['Power', <span className={`pill ${tone}`}>{info.status}</span>],
              ['vCPU', String(info.maxCpu)],
              ['RAM allocation', `${info.maxMemGb} GB`],
              ['Disk allocation', `${info.maxDiskGb} GB`],
              ...(info.status === 'running' ? [['Uptime', formatUptime(info.uptimeSec)] as const] : []),
            ]}
          />
          <p className="note">Data via the PVE host — no guest credential needed.</p>
        </>
      ) : (
        <p className="loading">Loading…</p>
      )}
    </Card>
  );
}
