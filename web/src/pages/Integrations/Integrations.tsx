// Where an administrator connects Proxmox instances, the mail account and an
// AI key, disconnects them, tests the key, sends a test mail and imports guests.
import { Fragment, useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { Modal } from '../../components/Modal';
import { usePathPicker } from '../../components/PathPicker';
import { useToast } from '../../components/Toasts';
import { EmptyState, Field, Notice } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { useLabs } from '../../lib/hooks';
import { invoke } from '../../lib/ipc';
import type { PageProps } from '../../shell/pageProps';
import {
  AI_PROVIDERS,
  APP_PASSWORD_PAGE,
  CARD_TITLES,
  GMAIL_HOST,
  KEYCHAIN_HINT,
  UNCHANGED_PASSWORD,
  aiConfig,
  discoveryOutcome,
  firstOfKind,
  isConnected,
  kindTitle,
  mailConfig,
  mailFormFor,
  mailReady,
  powerTone,
  pveConfig,
  pveFormFor,
  pveInstances,
  pveReady,
  visibleCards,
  visibleRecords,
  type DiscoveredVm,
  type Integration,
  type MailForm,
  type PveForm,
} from './logic';
import './integrations.css';

type Dialog = { kind: 'pve' | 'ai' | 'mail'; record: Integration | null };

/** The focus another page hands over: a Proxmox instance whose guests should be discovered at once. */
export function discoveryRequest(focus: unknown): string | null {
  if (!focus || typeof focus !== 'object') return null;
  const id = (focus as { discoverIntegrationId?: unknown }).discoverIntegrationId;
  return typeof id === 'string' && id !== '' ? id : null;
}

export default function Integrations({ navigate, focus }: PageProps) {
  const toast = useToast();
  const [labs] = useLabs();
  const [list, setList] = useState<Integration[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [guests, setGuests] = useState<Integration | null>(null);
  const [unfolded, setUnfolded] = useState<string | null>(null);
  const [testing, setTesting] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [focused, setFocused] = useState<string | null>(null);
  const handled = useRef(new Set<string>());

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    try {
      const records = await invoke<Integration[]>('list_integrations');
      if (!alive.current) return;
      setList(Array.isArray(records) ? records : []);
      setLoadError(null);
    } catch (err) {
      if (alive.current) setLoadError(errorText(err));
    } finally {
      if (alive.current) setLoaded(true);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // Labs off closes an AI dialog that was open.
  useEffect(() => {
    if (!labs) setDialog((d) => (d?.kind === 'ai' ? null : d));
  }, [labs]);

  const toServers = useCallback((id: string) => navigate('servers', { pveIntegrationId: id }), [navigate]);

  // A discovery asked for by another page, handled once per id after the first load.
  const requested = discoveryRequest(focus);
  useEffect(() => {
    if (!loaded || !requested || handled.current.has(requested)) return;
    handled.current.add(requested);
    const outcome = discoveryOutcome(requested, list, loadError !== null);
    if ('open' in outcome) {
      setGuests(outcome.open);
      setFocused(outcome.open.id);
    } else toast.push(outcome.warn, 'warn');
  }, [loaded, requested, list, loadError, toast]);

  const disconnect = async (record: Integration) => {
    try {
      await invoke('disconnect_integration', { id: record.id });
      toast.push(`Disconnected ${record.name}`, 'info');
      setGuests((g) => (g?.id === record.id ? null : g));
      setUnfolded((u) => (u === record.id ? null : u));
      void load();
    } catch (err) {
      toast.push(`Failed to disconnect: ${errorText(err)}`, 'bad');
    }
  };

  const testKey = async (record: Integration) => {
    setTesting(record.id);
    try {
      const text = await invoke<string>('test_ai_connection', { integrationId: record.id });
      toast.push(String(text), 'ok');
    } catch (err) {
      toast.push(`AI key check failed: ${errorText(err)}`, 'bad');
    } finally {
      if (alive.current) setTesting(null);
    }
  };

  const sendTestMail = async () => {
    setSending(true);
    try {
      const text = await invoke<string>('send_test_mail', {});
      toast.push(String(text), 'ok');
    } catch (err) {
      toast.push(errorText(err), 'bad');
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const onConnected = (record: Integration, kind: Dialog['kind']) => {
    setDialog(null);
    toast.push(`Connected ${record?.name ?? ''}`, 'ok');
    void load();
    if (kind === 'pve' && record?.id) toServers(record.id);
  };

  const records = visibleRecords(list, labs);
  const mail = firstOfKind(list, 'mail');

  const cards: Record<string, ReactNode> = {
    pve: (
      <IntegrationCard key="pve" kind="pve" icon={<IconRack />} text="Connect your Proxmox infrastructure to discover guests and manage imported servers.">
        <ul className="pve-rows">
          {pveInstances(list).map((r) => (
            <li key={r.id} className="pve-row">
              <div className="pve-row-name">
                <span>{r.name}</span>
                <span className="mono note">{r.config.host || r.detail}</span>
              </div>
              <StatusPill status={r.status} />
              <div className="pve-row-actions">
                <button type="button" className="btn btn-small" onClick={() => setGuests(r)}>
                  Discover
                </button>
                <button type="button" className="btn btn-small" onClick={() => toServers(r.id)}>
                  Open in Servers
                </button>
                <button type="button" className="btn btn-small" onClick={() => setDialog({ kind: 'pve', record: r })}>
                  Reconnect
                </button>
                <button type="button" className="btn btn-small" onClick={() => void disconnect(r)}>
                  Disconnect
                </button>
              </div>
            </li>
          ))}
        </ul>
        <button type="button" className="btn btn-small" onClick={() => setDialog({ kind: 'pve', record: null })}>
          Add Proxmox
        </button>
      </IntegrationCard>
    ),
    ai: (
      <IntegrationCard key="ai" kind="ai" icon={<IconPuzzle />} text="Verify your provider API key. AI diagnostics and scripting are not available yet.">
        <button type="button" className="btn btn-small" onClick={() => setDialog({ kind: 'ai', record: firstOfKind(list, 'ai') ?? null })}>
          Connect
        </button>
      </IntegrationCard>
    ),
    sandbox: (
      <IntegrationCard key="sandbox" kind="sandbox" icon={<IconWarning />} text="Designate a throwaway machine as safe for experiments.">
        <button
          type="button"
          className="btn btn-small"
          onClick={() => toast.push('No local VM engine: add your own throwaway test machine (Windows or Linux) as a server and mark it sandbox — do this on the Servers page. Commands run there may leave it unstable.', 'warn')}
        >
          How it works
        </button>
      </IntegrationCard>
    ),
    mail: (
      <IntegrationCard key="mail" kind="mail" icon={<IconEnvelope />} text="Deliver alert-rule emails and test mail, via Gmail or generic SMTP.">
        {mail && isConnected(mail) ? (
          <div className="mail-block">
            <span className="mono">{mail.detail}</span>
            <div className="mail-actions">
              <button type="button" className="btn btn-small" disabled={sending} onClick={() => void sendTestMail()}>
                {sending ? 'Sending…' : 'Send test mail'}
              </button>
              <button type="button" className="btn btn-small" onClick={() => setDialog({ kind: 'mail', record: mail })}>
                Reconfigure
              </button>
            </div>
          </div>
        ) : (
          <button type="button" className="btn btn-small" onClick={() => setDialog({ kind: 'mail', record: null })}>
            Connect
          </button>
        )}
      </IntegrationCard>
    ),
  };

  return (
    <div className="page integrations-page">
      <header className="page-head">
        <h1>Integrations</h1>
        <p className="page-sub">Connect Proxmox, alerts, and optional AI providers.</p>
      </header>
      {loadError !== null ? <Notice tone="bad">Failed to load integrations: {loadError}</Notice> : null}
      <div className="integration-cards">{visibleCards(labs).map((k) => cards[k])}</div>

      <section className="card">
        <header className="card-head">
          <h2 className="card-title">Connected</h2>
        </header>
        <div className="card-body">
          {!loaded && list.length === 0 ? (
            <p className="loading">Loading…</p>
          ) : list.length === 0 ? (
            <EmptyState title="No integrations yet" hint="Connect one of the cards above to get started." />
          ) : (
            <table className="table integrations-table">
              <thead>
                <tr>
                  <th aria-label="Guests" />
                  <th>Name</th>
                  <th>Kind</th>
                  <th>Status</th>
                  <th>Detail</th>
                  <th />
                </tr>
              </thead>
              <tbody>
                {records.map((r) => {
                  const foldable = r.kind === 'pve' && isConnected(r);
                  const open = unfolded === r.id;
                  return (
                    <Fragment key={r.id}>
                      <tr data-integration-id={r.id}>
                        <td>
                          {foldable ? (
                            <button type="button" className="icon-btn" aria-label="toggle discovered vms" aria-expanded={open} onClick={() => setUnfolded(open ? null : r.id)}>
                              {open ? '▾' : '▸'}
                            </button>
                          ) : null}
                        </td>
                        <td>{r.name}</td>
                        <td>{kindTitle(r.kind)}</td>
                        <td>
                          <StatusPill status={r.status} />
                        </td>
                        <td className="mono">{r.detail}</td>
                        <td>
                          <div className="integration-actions">
                          {r.kind === 'ai' && isConnected(r) ? (
                            <button type="button" className="btn btn-small" disabled={testing === r.id} onClick={() => void testKey(r)}>
                              {testing === r.id ? 'Testing…' : 'Test key'}
                            </button>
                          ) : null}
                          <button type="button" className="btn btn-small" onClick={() => void disconnect(r)}>
                            Disconnect
                          </button>
                          </div>
                        </td>
                      </tr>
                      {foldable && open ? (
                        <tr className="guest-row">
                          <td colSpan={6}>
                            <GuestList record={r} onImported={() => {}} />
                          </td>
                        </tr>
                      ) : null}
                    </Fragment>
                  );
                })}
              </tbody>
            </table>
          )}
        </div>
      </section>

      {guests ? (
        <Modal title={`Discovered VMs — ${guests.name}`} wide onClose={() => setGuests(null)}>
          <GuestList
            record={guests}
            onImported={() => {
              if (focused !== guests.id) return;
              const id = guests.id;
              setGuests(null);
              setFocused(null);
              toServers(id);
            }}
          />
        </Modal>
      ) : null}

      {dialog?.kind === 'pve' ? <PveDialog record={dialog.record} onClose={() => setDialog(null)} onConnected={(r) => onConnected(r, 'pve')} /> : null}
      {dialog?.kind === 'ai' && labs ? <AiDialog onClose={() => setDialog(null)} onConnected={(r) => onConnected(r, 'ai')} /> : null}
      {dialog?.kind === 'mail' ? <MailDialog record={dialog.record} onClose={() => setDialog(null)} onConnected={(r) => onConnected(r, 'mail')} /> : null}
    </div>
  );
}

function StatusPill({ status }: { status: string }) {
  return (
    <span className={`pill ${status === 'connected' ? 'ok' : 'am'}`}>
      <span className="pill-dot" />
      {status}
    </span>
  );
}

function IntegrationCard({ kind, icon, text, children }: { kind: string; icon: ReactNode; text: string; children: ReactNode }) {
  return (
    <section className={`card integration-card integration-${kind}`} aria-label={CARD_TITLES[kind]}>
      <header className="integration-card-head">
        <span className="integration-icon">{icon}</span>
        <div>
          <h2 className="card-title">{CARD_TITLES[kind]}</h2>
          <p className="card-sub">{text}</p>
        </div>
      </header>
      <div className="integration-card-body">{children}</div>
    </section>
  );
}

// ---- guests -----------------------------------------------------------------

function GuestList({ record, onImported }: { record: Integration; onImported: () => void }) {
  const toast = useToast();
  const [vms, setVms] = useState<DiscoveredVm[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [importing, setImporting] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setVms(null);
    setError(null);
    invoke<DiscoveredVm[]>('list_discovered_vms', { integrationId: record.id })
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
    <table className="table">
      <thead>
        <tr>
          <th>Name</th>
          <th>OS</th>
          <th>IP</th>
          <th>Power</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {vms.map((vm) => (
          <tr key={vm.id}>
            <td>{vm.name}</td>
            <td>{vm.os}</td>
            <td className="mono">{vm.ip || '—'}</td>
            <td>
              <span className={`pill ${powerTone(vm.powerState)}`}>{vm.powerState}</span>
            </td>
            <td>
              {vm.imported ? (
                <span className="pill">imported</span>
              ) : (
                <button type="button" className="btn btn-small" disabled={importing === vm.id} onClick={() => void importVm(vm)}>
                  {importing === vm.id ? 'Importing…' : 'Import to Servers'}
                </button>
              )}
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

// ---- connect dialogs ----------------------------------------------------------

function useConnect(kind: string, onConnected: (r: Integration) => void) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const connect = async (config: Record<string, string>) => {
    setBusy(true);
    setError(null);
    try {
      const record = await invoke<Integration>('connect_integration', { kind, config });
      onConnected(record);
    } catch (err) {
      const text = errorText(err);
      setError(text);
      toast.push(`Connect failed: ${text}`, 'bad');
      setBusy(false);
    }
  };
  return { busy, error, setError, connect };
}

function DialogFrame({ title, primary, busy, ready, error, onClose, onSubmit, children }: { title: string; primary: string; busy: boolean; ready: boolean; error: string | null; onClose: () => void; onSubmit: () => void; children: ReactNode }) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (ready && !busy) onSubmit();
  };
  return (
    <Modal title={title} onClose={() => !busy && onClose()}>
      <form className="form" onSubmit={submit}>
        {error !== null ? <Notice tone="bad">{error}</Notice> : null}
        {children}
        <div className="modal-foot">
          <button type="button" className="btn" disabled={busy} onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy || !ready}>
            {busy ? 'Connecting…' : primary}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function PveDialog({ record, onClose, onConnected }: { record: Integration | null; onClose: () => void; onConnected: (r: Integration) => void }) {
  const [form, setForm] = useState<PveForm>(() => pveFormFor(record));
  const [opening, setOpening] = useState(false);
  const picker = usePathPicker();
  const { busy, error, setError, connect } = useConnect('pve', onConnected);
  const set = (change: Partial<PveForm>) => setForm((f) => ({ ...f, ...change }));
  const reconnect = record !== null;

  const chooseKey = async () => {
    setOpening(true);
    try {
      const path = await picker.pick('Choose Proxmox SSH private key');
      if (path !== null) set({ keyPath: path });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setOpening(false);
    }
  };

  return (
    <DialogFrame title={reconnect ? `Reconnect ${record.name}` : 'Add Proxmox'} primary={reconnect ? 'Reconnect' : 'Connect'} busy={busy} ready={pveReady(form, reconnect)} error={error} onClose={onClose} onSubmit={() => void connect(pveConfig(form, record))}>
      <div className="notice">
        Connect your Proxmox infrastructure over SSH on the port below (22 by default), not the Proxmox web/API port 8006. Authenticate with an SSH key <em>or</em> a password. Discovery reads guests via <code className="mono">pvesh</code>; administrators can separately confirm start, graceful shutdown, or reboot for locally imported guests.
      </div>
      <Field label="Name" htmlFor="pve-name" hint="Your label for this PVE instance — imported VMs are tagged with it.">
        <input id="pve-name" autoFocus value={form.name} placeholder="DC1 Proxmox" onChange={(e) => set({ name: e.target.value })} />
      </Field>
      <div className="grid2">
        <Field label="PVE host" htmlFor="pve-host">
          <input id="pve-host" value={form.host} placeholder="192.0.2.10" onChange={(e) => set({ host: e.target.value })} />
        </Field>
        <Field label="SSH port" htmlFor="pve-port">
          <input id="pve-port" value={form.port} placeholder="22" onChange={(e) => set({ port: e.target.value })} />
        </Field>
        <Field label="User" htmlFor="pve-user">
          <input id="pve-user" value={form.user} placeholder="root" onChange={(e) => set({ user: e.target.value })} />
        </Field>
        <Field label="Authentication" htmlFor="pve-auth">
          <select id="pve-auth" value={form.authMethod} onChange={(e) => set({ authMethod: e.target.value as PveForm['authMethod'] })}>
            <option value="key">SSH key (path)</option>
            <option value="password">Password</option>
          </select>
        </Field>
      </div>
      {form.authMethod === 'key' ? (
        <Field label="SSH key path" htmlFor="pve-key">
          <div className="path-row">
            <input id="pve-key" value={form.keyPath} placeholder="~/.ssh/id_ed25519" onChange={(e) => set({ keyPath: e.target.value })} />
            <button type="button" className="btn btn-small" disabled={opening} onClick={() => void chooseKey()}>
              {opening ? 'Opening…' : 'Choose key file…'}
            </button>
          </div>
        </Field>
      ) : (
        <Field label="Password" htmlFor="pve-password" hint={KEYCHAIN_HINT}>
          <input id="pve-password" type="password" autoComplete="off" value={form.password} placeholder={reconnect ? UNCHANGED_PASSWORD : 'SSH password'} onChange={(e) => set({ password: e.target.value })} />
        </Field>
      )}
      {picker.element}
    </DialogFrame>
  );
}

function AiDialog({ onClose, onConnected }: { onClose: () => void; onConnected: (r: Integration) => void }) {
  const [provider, setProvider] = useState('claude');
  const [apiKey, setApiKey] = useState('');
  const { busy, error, connect } = useConnect('ai', onConnected);
  const placeholder = AI_PROVIDERS.find(([p]) => p === provider)?.[2] ?? '';
  return (
    <DialogFrame title="Connect AI" primary="Connect" busy={busy} ready={apiKey.trim() !== ''} error={error} onClose={onClose} onSubmit={() => void connect(aiConfig(provider, apiKey))}>
      <div className="notice">
        This Labs integration only verifies your API key by requesting the provider's model list. No server files, logs, server credentials, or commands are sent. Diagnostics and scripting are not available yet. The key is stored in the local OS keychain and is sent only to your selected provider when you test it.
      </div>
      <Field label="Provider" htmlFor="ai-provider">
        <select id="ai-provider" value={provider} onChange={(e) => setProvider(e.target.value)}>
          {AI_PROVIDERS.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </Field>
      <Field label="API key" htmlFor="ai-key">
        <input id="ai-key" type="password" autoComplete="off" autoFocus value={apiKey} placeholder={placeholder} onChange={(e) => setApiKey(e.target.value)} />
      </Field>
    </DialogFrame>
  );
}

function MailDialog({ record, onClose, onConnected }: { record: Integration | null; onClose: () => void; onConnected: (r: Integration) => void }) {
  const [form, setForm] = useState<MailForm>(() => mailFormFor(record));
  const { busy, error, connect } = useConnect('mail', onConnected);
  const set = (change: Partial<MailForm>) => setForm((f) => ({ ...f, ...change }));
  const reconfigure = record !== null;
  const gmail = form.mode === 'gmail';
  return (
    <DialogFrame
      title={reconfigure ? 'Reconfigure Mail (SMTP)' : 'Connect Mail (SMTP)'}
      primary={reconfigure ? 'Save changes' : 'Connect'}
      busy={busy}
      ready={mailReady(form, reconfigure)}
      error={error}
      onClose={onClose}
      onSubmit={() => void connect(mailConfig(form, reconfigure))}
    >
      <Field label="Mode" htmlFor="mail-mode">
        <select id="mail-mode" value={form.mode} onChange={(e) => set({ mode: e.target.value as MailForm['mode'] })}>
          <option value="gmail">Gmail (App Password)</option>
          <option value="smtp">Generic SMTP</option>
        </select>
      </Field>
      {gmail ? (
        <div className="notice">
          Uses <code className="mono">{GMAIL_HOST}:587</code> with STARTTLS. Requires 2-Step Verification + an App Password from <code className="mono">{APP_PASSWORD_PAGE}</code>.
        </div>
      ) : (
        <div className="grid3">
          <Field label="Host" htmlFor="mail-host">
            <input id="mail-host" value={form.host} placeholder="smtp.example.com" onChange={(e) => set({ host: e.target.value })} />
          </Field>
          <Field label="Port" htmlFor="mail-port">
            <input id="mail-port" value={form.port} placeholder="587" onChange={(e) => set({ port: e.target.value })} />
          </Field>
          <Field label="Security" htmlFor="mail-security">
            <select id="mail-security" value={form.security} onChange={(e) => set({ security: e.target.value as MailForm['security'] })}>
              <option value="starttls">STARTTLS</option>
              <option value="tls">TLS</option>
              <option value="none">None</option>
            </select>
          </Field>
        </div>
      )}
      <div className="grid2">
        <Field label={gmail ? 'Gmail address' : 'User'} htmlFor="mail-user">
          <input id="mail-user" value={form.user} placeholder={gmail ? 'you@gmail.com' : 'smtp username'} autoComplete="off" onChange={(e) => set({ user: e.target.value })} />
        </Field>
        <Field label={gmail ? 'App Password' : 'Password'} htmlFor="mail-password" hint={KEYCHAIN_HINT}>
          <input
            id="mail-password"
            type="password"
            autoComplete="off"
            value={form.password}
            placeholder={reconfigure ? UNCHANGED_PASSWORD : gmail ? '16-character app password' : 'SMTP password'}
            onChange={(e) => set({ password: e.target.value })}
          />
        </Field>
      </div>
      <Field label="From address" htmlFor="mail-from">
        <input id="mail-from" value={form.from} placeholder="alerts@example.com" onChange={(e) => set({ from: e.target.value })} />
      </Field>
      <Field
        label="Default recipients"
        htmlFor="mail-to"
        hint={
          <>
            Comma-separated. Used by "Send test mail" and by rules with no recipients of their own.
          </>
        }
      >
        <input id="mail-to" value={form.to} placeholder="ops@example.com, oncall@example.com" onChange={(e) => set({ to: e.target.value })} />
      </Field>
    </DialogFrame>
  );
}

// ---- icons ----------------------------------------------------------------

function Svg({ children }: { children: ReactNode }) {
  return (
    <svg width={22} height={22} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

const IconRack = () => (
  <Svg>
    <rect x="3" y="3" width="18" height="6" rx="1.5" />
    <rect x="3" y="15" width="18" height="6" rx="1.5" />
    <path d="M7 6h.01M7 18h.01M12 9v6" />
  </Svg>
);
const IconPuzzle = () => (
  <Svg>
    <path d="M10 3h4v3a2 2 0 1 0 4 0V3h3v7h-3a2 2 0 1 0 0 4h3v7h-7v-3a2 2 0 1 0-4 0v3H3v-7h3a2 2 0 1 0 0-4H3V3z" />
  </Svg>
);
const IconWarning = () => (
  <Svg>
    <path d="M12 3l10 18H2zM12 10v5M12 18h.01" />
  </Svg>
);
const IconEnvelope = () => (
  <Svg>
    <rect x="3" y="5" width="18" height="14" rx="2" />
    <path d="M3 7l9 6 9-6" />
  </Svg>
);
