// The guests a Proxmox instance reports, each importable into Servers.
import { useEffect, useState } from 'react';
import { useToast } from '../../../components/Toasts';
import { Notice } from '../../../components/ui';
import { Table } from '../../../components/Table';
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import { powerTone, type DiscoveredVm, type Integration } from '../logic';

export function GuestList({ record, onImported }: { record: Integration; onImported: () => void }) {
  const toast = useToast();
  const [vms, setVms] = useState<DiscoveredVm[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [importing, setImporting] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setVms(null);
    setError(null);
    invoke('list_discovered_vms', { integrationId: record.id })
      .then((list) => live && setVms(Array.isArray(list) ? list : []))
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, [record.id]);

  const importVm = async (vm: DiscoveredVm) => {
    setImporting(vm.id);
    try {
      await invoke('import_vm', { vmId: vm.id });
      setVms((list) => (list ?? []).map((v) => (v.id === vm.id ? { ...v, imported: true } : v)));
      toast.push('VM imported to Servers', 'ok');
      onImported();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setImporting(null);
    }
  };

  if (error !== null) return <Notice tone="bad">Failed to load discovered VMs: {error}</Notice>;
  if (vms === null) return <p className="loading">Discovering…</p>;
  if (vms.length === 0) return <p className="note">No VMs discovered.</p>;
  return (
    <Table
      rows={vms}
      rowKey={(vm) => vm.id}
      columns={[
        { head: 'Name', cell: (vm) => vm.name },
        { head: 'OS', cell: (vm) => vm.os },
        { head: 'IP', className: 'mono', cell: (vm) => vm.ip || '—' },
        { head: 'Power', cell: (vm) => <span className={`pill ${powerTone(vm.powerState)}`}>{vm.powerState}</span> },
        {
          label: 'Actions',
          cell: (vm) =>
            vm.imported ? (
              <span className="pill">imported</span>
            ) : (
              <button type="button" className="btn btn-small" disabled={importing === vm.id} onClick={() => void importVm(vm)}>
                {importing === vm.id ? 'Importing…' : 'Import to Servers'}
              </button>
            ),
        },
      ]}
    />
  );
}
