// A server's access methods: each protocol's port and the credential bound to it.
import { useState } from 'react';
import { useConfirm } from '../../../components/Confirm';
import { IconClose } from '../../../components/icons';
import { useToast } from '../../../components/Toasts';
import { useAction } from '../../../components/useAction';
import { Card } from '../../../components/ui';
import { Table } from '../../../components/Table';
import { invoke } from '../../../lib/ipc';
import { readSshPort } from '../../../lib/settings';
import { DEFAULT_PORTS, FORM_PROTOCOLS, credentialsFor, isFormProtocol, portOrDefault, type AccessMethod, type Authentication, type FormProtocol, type Server } from '../model';

export function AccessCard({ server, auths, reload }: { server: Server; auths: readonly Authentication[]; reload: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const saves = useAction();
  const saving = saves.busy;
  const [protocol, setProtocol] = useState<FormProtocol>('ssh');
  const [port, setPort] = useState(readSshPort);

  const send = (access: AccessMethod[], done: string) =>
    saves.run(
      async () => {
        await invoke('update_server', { id: server.id, patch: { access } });
        toast.push(done, 'ok');
        reload();
      },
      () => 'Failed to update access.',
    );

  const bind = (index: number, authId: string) => {
    const next = server.access.map((a, i) => (i === index ? { ...a, authId: authId === '' ? null : authId } : a));
    void send(next, authId === '' ? 'Credential unbound.' : 'Credential bound.');
  };

  const remove = async (index: number) => {
    const m = server.access[index];
    const ok = await confirm({ title: 'Remove access method', message: `Remove ${m.protocol.toUpperCase()} access on port ${m.port}?`, confirmLabel: 'Remove', danger: true });
    if (!ok) return;
    void send(
      server.access.filter((_, i) => i !== index),
      'Access method removed.',
    );
  };

  const add = () => {
    const label = protocol.toUpperCase();
    if (server.access.some((a) => a.protocol === protocol)) {
      toast.push(`${label} access already exists — edit its port or credential in the row above.`, 'warn');
      return;
    }
    void send([...server.access, { protocol, port: portOrDefault(port, DEFAULT_PORTS[protocol]), authId: null }], `${label} access added — bind a credential to make it connectable.`);
  };

  const choose = (p: FormProtocol) => {
    setProtocol(p);
    setPort(p === 'ssh' ? readSshPort() : String(DEFAULT_PORTS[p]));
  };

  // A docker method reaches its container through the local client and never takes a credential.
  const unbound = server.access.some((a) => a.protocol !== 'docker' && !a.authId);
  return (
    <Card title="Access" subtitle={saving ? 'Saving…' : unbound ? 'Some access methods have no credential bound.' : undefined} className="access-card">
      {server.access.length === 0 ? (
        <p className="note">No access methods yet — add one below.</p>
      ) : (
        <Table
          rows={server.access}
          rowKey={(a, i) => `${a.protocol}-${i}`}
          rowProps={(a) => ({ className: a.protocol === 'docker' ? undefined : 'access-bound' })}
          // The choice of credential on a line of its own under its method, as wide as the card: a
          // select cannot wrap, and beside the port and protocol it had too little room for its text.
          detail={(a, i) => {
            if (a.protocol === 'docker') return null;
            const choices = isFormProtocol(a.protocol) ? credentialsFor(a.protocol, auths) : [];
            const bound = a.authId ? auths.find((x) => x.id === a.authId) : undefined;
            return (
              <tr className="access-bind">
                <td colSpan={4}>
                  <select
                    aria-label={`${a.protocol.toUpperCase()} credential`}
                    title={a.authId ? (bound?.name ?? a.authId) : undefined}
                    value={a.authId ?? ''}
                    disabled={saving}
                    onChange={(e) => bind(i, e.target.value)}
                  >
                    <option value="">{a.authId ? '— Unbind —' : 'Bind credential…'}</option>
                    {choices.map((c) => (
                      <option key={c.id} value={c.id}>
                        {c.name}
                      </option>
                    ))}
                    {a.authId && !choices.some((c) => c.id === a.authId) ? <option value={a.authId}>{bound?.name ?? a.authId}</option> : null}
                  </select>
                </td>
              </tr>
            );
          }}
          columns={[
            { head: 'Protocol', className: 'mono', cell: (a) => a.protocol.toUpperCase() },
            { head: 'Port', className: 'mono', cell: (a) => a.port },
            {
              head: 'Credential',
              cell: (a) => {
                const bound = a.authId ? auths.find((x) => x.id === a.authId) : undefined;
                return (
                  <div className="access-credential">
                    {a.protocol === 'docker' ? (
                      <span className="pill mono">{a.container ? `container ${a.container}` : 'no container'}</span>
                    ) : (
                      <span className={`pill${a.authId ? '' : ' am'}`}>{a.authId ? (bound?.name ?? a.authId) : ' No credential'}</span>
                    )}
                  </div>
                );
              },
            },
            {
              label: 'Actions',
              cell: (a, i) => (
                <button type="button" className="icon-btn" aria-label={`Remove ${a.protocol.toUpperCase()} access`} title="Remove" disabled={saving} onClick={() => void remove(i)}>
                  <IconClose />
                </button>
              ),
            },
          ]}
        />
      )}
      <div className="access-add">
        <select aria-label="Protocol" value={protocol} onChange={(e) => choose(e.target.value as FormProtocol)}>
          {FORM_PROTOCOLS.map((p) => (
            <option key={p} value={p}>
              {p.toUpperCase()}
            </option>
          ))}
        </select>
        <input aria-label="Port" className="access-port" value={port} inputMode="numeric" onChange={(e) => setPort(e.target.value)} />
        <button type="button" className="btn btn-small" disabled={saving} onClick={add}>
          Add access method
        </button>
      </div>
    </Card>
  );
}
