// The "Hypervisor" card of a server imported from Proxmox: what the host
// allocates to the guest, read through the host every 8 seconds.
import { Card } from '../../../components/ui';
import { invoke } from '../../../lib/ipc';
import { useCoreQuery } from '../../../lib/query';
import { FactRows } from '../Figures';
import { formatUptime, powerTone } from './model';

export const HYPERVISOR_MS = 8000;

export function HypervisorCard({ serverId }: { serverId: string }) {
  // Polled while shown; a failed poll is shown until the next answer.
  const polled = useCoreQuery(['get_pve_vm_info', serverId], () => invoke('get_pve_vm_info', { serverId }), { refreshMs: HYPERVISOR_MS, afresh: true, pollErrors: true });
  const { data: info, error, reload } = polled;
  const retry = () => void reload();

  const tone = powerTone(info?.status);
  return (
    <Card title="Hypervisor" subtitle="Proxmox VE" className="hypervisor-card">
      {error !== null ? (
        <p className="note">
          Hypervisor info unavailable: {error}{' '}
          <button type="button" className="btn btn-small" onClick={retry}>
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
