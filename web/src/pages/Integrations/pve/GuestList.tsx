// The guests a Proxmox instance reports, each importable into Servers.
import { useState } from 'react';
import { useToast } from '../../../components/Toasts';
import { Notice } from '../../../components/ui';
import { Table } from '../../../components/Table';
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import { useCoreQuery } from '../../../lib/query';
import { powerTone, type DiscoveredVm, type Integration } from '../logic';

const asVms = (list: unknown): DiscoveredVm[] => (Array.isArray(list) ? list : []);

export function GuestList({ record, onImported }: { record: Integration; onImported: () => void }) {
  const toast = useToast();
  // Discovered afresh each time the list opens; an import marks its guest.
  const discovered = useCoreQuery(['list_discovered_vms', record.id], async () => asVms(await invoke('list_discovered_vms', { integrationId: record.id })), { afresh: true });
  const { data: vms, set: setVms } = discovered;
  const [importError, setImportError] = useState<{ of: string; text: string } | null>(null);
  const error = discovered.error ?? (importError?.of === record.id ? importError.text : null);
  const [importing, setImporting] = useState<string | null>(null);

  const importVm = async (vm: DiscoveredVm) => {
    setImporting(vm.id);
    try {
      await invoke('import_vm', { vmId: vm.id });
      setVms((list) => (list ?? []).map((v) => (v.id === vm.id ? { ...v, imported: true } : v)));
      toast.push('VM imported to Servers', 'ok');
      onImported();
    } catch (err) {
      setImportError({ of: record.id, text: errorText(err) });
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
