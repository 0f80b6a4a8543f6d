// The Technical Support tab: mint one-time support tokens and watch or
// revoke them, or paste a token and open the live session window.
import { useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { IconCopy, IconPlus, IconTerminal, IconTrash, IconWarn } from '../../components/icons';
import { Modal } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, EmptyState, Field, Notice } from '../../components/ui';
import { Table } from '../../components/Table';
import { useServerList } from '../../lib/inventory';
import { useCoreQuery } from '../../lib/query';
import { useRequests } from '../../lib/requests';
import { errorText } from '../../lib/errors';
import { invoke, listen, transportKind } from '../../lib/ipc';
import { orderedWrites } from '../../lib/orderedWrites';
import { TerminalWrites } from '../../lib/terminalWrites';
import type { MintedSupportToken, SupportSessionOpened, SupportToken } from '../../generated/commands';
import { asIds, asList } from '../../lib/answers';
import { SupportOutput, localDateTime, mintInput, mintedCountText, revokedText, statusDisplay, suggestedHost, type SupportData } from './supportLogic';
import './support-tab.css';

const REFRESH_MS = 15000;

interface OpenSession {
  opened: SupportSessionOpened;
  output: SupportOutput;
  stop: () => void;
  /** The host ended it (or the connection went): the window stays, read-only. */
  ended: boolean;
}

export function SupportTab() {
  const toast = useToast();
  const listing = useCoreQuery(['list_support_tokens'], async () => asList<SupportToken>(await invoke('list_support_tokens')));
  const { data: tokens, error: listError, reload: refresh } = listing;
  const [minting, setMinting] = useState(false);
  const [minted, setMinted] = useState<(MintedSupportToken & { label: string }) | null>(null);
  const [input, setInput] = useState('');
  const openings = useAction();
  const { busy: opening, alive } = openings;
  const [session, setSession] = useState<OpenSession | null>(null);
  const sessionRef = useRef<OpenSession | null>(null);
  sessionRef.current = session;
  // The listener of the open session's output ends with the tab.
  useEffect(() => () => sessionRef.current?.stop(), []);
  const revokes = useAction<string>();
  const revoking = revokes.running;
  const openingRef = useRef(false);

  // Every refresh shows its failure, the timed ones too: a token list that stopped answering matters here.
  useEffect(() => {
    const timer = window.setInterval(() => void refresh(), REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [refresh]);

  const revoke = (t: SupportToken) =>
    revokes.runFor(t.id, async () => {
      await invoke('revoke_support_token', { id: t.id });
      toast.push(revokedText(t), 'ok');
      void refresh();
    });

  const connect = async () => {
    const token = input.trim();
    if (!token || openingRef.current) return;
    openingRef.current = true;
    // Listening starts before the session exists: its first output may come
    // before the answer does.
    const output = new SupportOutput();
    const stopData = listen<SupportData>('support://data', (e) => output.push(e));
    // An end heard before the answer is kept for it.
    const endedEarly = new Set<string>();
    const stopEnd = listen<{ sessionId: string }>('support://end', (e) => {
      if (!e || typeof e.sessionId !== 'string') return;
      if (sessionRef.current?.opened.sessionId !== e.sessionId) {
        endedEarly.add(e.sessionId);
        return;
      }
      setSession((s) => (s && s.opened.sessionId === e.sessionId ? { ...s, ended: true } : s));
    });
    const stop = () => {
      stopData();
      stopEnd();
    };
    try {
      await openings.run(async () => {
        let opened: SupportSessionOpened;
        try {
          opened = await invoke('open_support_session', { token });
        } catch (e) {
          stop();
          throw e;
        }
        if (!alive()) {
          stop();
          void invoke('close_support_session', { sessionId: opened.sessionId }).catch(() => {});
          return;
        }
        output.own(opened.sessionId);
        sessionRef.current?.stop();
        setSession({ opened, output, stop, ended: endedEarly.has(opened.sessionId) });
        setInput('');
        void refresh();
      });
    } finally {
      openingRef.current = false;
    }
  };

  const closeSession = () => {
    if (session) {
      session.stop();
      void invoke('close_support_session', { sessionId: session.opened.sessionId }).catch(() => {});
    }
    setSession(null);
    void refresh();
  };

  return (
    <div className="support-tab">
      <Notice tone="bad">
        <strong>This is real remote shell access, not a demo.</strong> Minting a token starts a one-time listener on <em>this</em> machine; whoever redeems it can run real commands here until it's used or expires. Share tokens only over a trusted channel (call, VPN — never inside this app), and only with someone you'd hand a root shell to. The technician must be able to reach this host — same LAN, VPN, public IP, or a forwarded port.
      </Notice>
      <div className="support-cards">
        <Card
          title="I need help — mint a one-time token"
          subtitle="Single-use · starts a listener on this machine · expires after the chosen TTL."
          actions={
            <button type="button" className="btn btn-primary" onClick={() => setMinting(true)}>
              <IconPlus /> Mint token
            </button>
          }
        >
          <p>{tokens === null ? 'Loading…' : mintedCountText(tokens.length)}</p>
        </Card>
        <Card title="I'm the technician — connect" subtitle="Paste a token you were given to open a live remote-shell window.">
          <div className="support-connect">
            <input
              className="input mono"
              aria-label="Support token"
              placeholder="paste one-time token…"
              value={input}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') void connect();
              }}
            />
            <button type="button" className="btn btn-primary" disabled={opening || !input.trim()} onClick={() => void connect()}>
              <IconTerminal /> {opening ? 'Opening…' : 'Connect'}
            </button>
          </div>
        </Card>
      </div>
      {listError ? <Notice tone="bad">{listError}</Notice> : null}
      {tokens === null ? null : tokens.length === 0 ? (
        <EmptyState title="No tokens yet" hint="Mint a one-time token to start a live support session." />
      ) : (
        <Table
          className="support-tokens"
          rows={tokens}
          rowKey={(t) => t.id}
          columns={[
            { head: 'Label', cell: (t) => t.label },
            {
              head: 'Host',
              className: 'mono muted',
              cell: (t) => (
                <>
                  {t.host}:{t.port}
                </>
              ),
            },
            {
              head: 'Status',
              cell: (t) => {
                const shown = statusDisplay(t.status);
                return (
                  <span className={`pill ${shown.tone}`}>
                    <span className="pill-dot" />
                    {shown.pill}
                  </span>
                );
              },
            },
            { head: 'Expires', cell: (t) => localDateTime(t.expiresAt) },
            {
              label: 'Actions',
              className: 'support-action',
              cell: (t) => {
                const shown = statusDisplay(t.status);
                const running = revoking === t.id;
                return (
                  <button type="button" className="btn btn-small btn-danger" disabled={running} onClick={() => void revoke(t)}>
                    <IconTrash /> {running ? (shown.action === 'Revoke' ? 'Revoking…' : 'Removing…') : shown.action}
                  </button>
                );
              },
            },
          ]}
        />
      )}
      {minting ? (
        <MintDialog
          onClose={() => setMinting(false)}
          onMinted={(m) => {
            setMinting(false);
            setMinted(m);
            void refresh();
          }}
        />
      ) : null}
      {minted ? <MintedDialog minted={minted} onClose={() => setMinted(null)} /> : null}
      {session ? (
        <Modal wide title={`Technical support session — ${session.opened.tokenLabel}`} onClose={closeSession}>
          <SupportTerminal session={session.opened} output={session.output} ended={session.ended} />
        </Modal>
      ) : null}
    </div>
  );
}

function MintDialog({ onClose, onMinted }: { onClose: () => void; onMinted: (m: MintedSupportToken & { label: string }) => void }) {
  const { alive } = useRequests();
  // Both only help filling the form: a failed read leaves the field as it is.
  const detectedIps = useCoreQuery(['detect_local_ips'], async () => asIds(await invoke('detect_local_ips')));
  const listed = useServerList();
  const detected = detectedIps.data ?? [];
  const servers = (listed.data ?? []).map((s) => ({ id: s.id, name: s.name }));
  const [label, setLabel] = useState('');
  const [host, setHost] = useState('127.0.0.1');
  const [port, setPort] = useState('');
  const [ttl, setTtl] = useState('30');
  const [target, setTarget] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    const first = detectedIps.data ? suggestedHost(detectedIps.data) : null;
    if (first) setHost(first);
  }, [detectedIps.data]);

  const chosen = servers.find((s) => s.id === target);
  const close = () => {
    if (!busy) onClose();
  };
  const mint = async () => {
    const built = mintInput({ label, host, port, ttl, target });
    if ('error' in built) {
      setError(built.error);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const m = await invoke('mint_support_token', { input: built });
      if (alive()) onMinted({ ...m, label: built.label });
    } catch (e) {
      if (alive()) setError(errorText(e));
    } finally {
      if (alive()) setBusy(false);
    }
  };

  return (
    <Modal
      title="Mint one-time token"
      onClose={close}
      footer={
        <>
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={close}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void mint()}>
            {busy ? 'Minting…' : 'Mint token'}
          </button>
        </>
      }
    >
      {error ? <Notice tone="bad">{error}</Notice> : null}
      <Notice tone={chosen ? 'info' : 'bad'}>
        This starts a one-time listener on the host address below, TLS-pinned to a certificate minted just for this token. Whoever redeems the token gets a{' '}
        <strong>
          live shell on {chosen ? <>server <strong>{chosen.name}</strong> (over SSH, using its bound credentials)</> : 'THIS machine'}
        </strong>
        .{chosen ? null : ' Pick a target server below unless you really mean to grant access to this machine.'}
      </Notice>
      <Field label="Label" htmlFor="support-label">
        <input id="support-label" className="input" autoFocus placeholder="e.g. Vendor X — incident #42" value={label} onChange={(e) => setLabel(e.target.value)} />
      </Field>
      <Field
        label="Target server (where the shell opens)"
        htmlFor="support-target"
        hint="The technician's commands run on the selected server (needs an SSH credential bound to it on the Servers page). Windows servers work too."
      >
        <select id="support-target" className="input" value={target} onChange={(e) => setTarget(e.target.value)}>
          <option value="">This machine (local /bin/sh)</option>
          {servers.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      </Field>
      <Field
        label="Host (this machine's address, reachable by the technician)"
        htmlFor="support-host"
        hint="127.0.0.1 only works for testing on this same machine. For a real technician, use a LAN/VPN IP or a forwarded public port."
      >
        <input id="support-host" className="input mono" list="support-hosts" placeholder="127.0.0.1" value={host} onChange={(e) => setHost(e.target.value)} />
        <datalist id="support-hosts">
          <option value="127.0.0.1">127.0.0.1 — loopback, local test only</option>
          {detected.map((a) => (
            <option key={a} value={a} />
          ))}
        </datalist>
      </Field>
      <div className="support-row">
        <Field label="Port (optional)" htmlFor="support-port">
          <input id="support-port" className="input mono" type="number" min={1} max={65535} placeholder="47611 (default)" value={port} onChange={(e) => setPort(e.target.value)} />
        </Field>
        <Field label="Expires after (minutes)" htmlFor="support-ttl">
          <input id="support-ttl" className="input" type="number" min={1} value={ttl} onChange={(e) => setTtl(e.target.value)} />
        </Field>
      </div>
    </Modal>
  );
}

function MintedDialog({ minted, onClose }: { minted: MintedSupportToken & { label: string }; onClose: () => void }) {
  const toast = useToast();
  const copying = useAction();
  const copy = () =>
    copying.run(async () => {
      await navigator.clipboard.writeText(minted.token);
      toast.push('Token copied to clipboard.', 'ok');
    });
  return (
    <Modal
      title="Token minted"
      onClose={onClose}
      footer={
        <button type="button" className="btn btn-primary" onClick={onClose}>
          Done — I've copied it
        </button>
      }
    >
      <Notice tone="bad">
        <IconWarn /> <strong>This token grants LIVE shell access to THIS machine.</strong>
        <br />
        It's shown <strong>once</strong> and works for a single connection. Copy it now and share it with the technician only over a trusted channel or VPN (a call, an encrypted chat — never inside this app). Anyone who has it can run real commands here until it's redeemed or it expires.
      </Notice>
      <Field label={`Token for "${minted.label}"`} htmlFor="support-minted">
        <div className="support-connect">
          <input id="support-minted" className="input mono" readOnly value={minted.token} onFocus={(e) => e.currentTarget.select()} />
          <button type="button" className="btn" onClick={() => void copy()}>
            <IconCopy /> Copy
          </button>
        </div>
      </Field>
      <p className="muted">TLS-pinned, one-time — the session is encrypted end-to-end to a certificate minted just for this token, and the token stops working the moment it's redeemed or it expires.</p>
      <p className="muted">Expires {localDateTime(minted.expiresAt)}.</p>
    </Modal>
  );
}

function SupportTerminal({ session, output, ended }: { session: SupportSessionOpened; output: SupportOutput; ended: boolean }) {
  const area = useRef<HTMLDivElement | null>(null);
  const termRef = useRef<Terminal | null>(null);
  const simulated = transportKind() === 'preview';

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const id = session.sessionId;
    const term = new Terminal({
      fontFamily: 'ui-monospace, "SF Mono", Menlo, monospace',
      fontSize: 12.5,
      cursorBlink: true,
      convertEol: false,
      theme: { background: '#0a0d11', foreground: '#e7ebf0', cursor: '#4cc9e0', selectionBackground: '#233' },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    termRef.current = term;
    const doFit = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) fit.fit();
    };
    doFit();
    term.write(`\x1B[38;5;44mconnected — session ${id}\x1B[0m\r\n`);
    term.write(`\x1B[38;5;244mtoken: ${session.tokenLabel} · TLS-pinned, one-time\x1B[0m\r\n`);
    // Escape typed in the terminal belongs to the remote shell, not the window.
    const keepEscape = (e: KeyboardEvent) => {
      if (e.key === 'Escape') e.stopPropagation();
    };
    el.addEventListener('keydown', keepEscape);
    const writes = new TerminalWrites((data, parsed) => term.write(data, parsed));
    output.attach((data) => writes.push(data));
    // One write at a time, in the order typed.
    const input = term.onData(orderedWrites((data) => invoke('write_support_session', { sessionId: id, data })));
    const sendSize = () => void invoke('resize_support_session', { sessionId: id, cols: term.cols, rows: term.rows }).catch(() => {});
    sendSize();
    const observer = new ResizeObserver(() => {
      doFit();
      sendSize();
    });
    observer.observe(el);
    return () => {
      input.dispose();
      output.detach();
      writes.close();
      observer.disconnect();
      el.removeEventListener('keydown', keepEscape);
      termRef.current = null;
      term.dispose();
    };
  }, [session, output]);

  // Once the session is over, nothing typed goes anywhere: the terminal says so and takes no input.
  useEffect(() => {
    const term = termRef.current;
    if (!ended || !term) return;
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
    term.write('\r\n\x1B[38;5;244m[support] the session has ended\x1B[0m\r\n');
  }, [ended, session]);

  return (
    <div className="support-session">
      {simulated ? (
        <Notice tone="info">
          <strong>SIMULATED (browser preview)</strong> — not a real host. Nothing here actually runs anywhere.
        </Notice>
      ) : ended ? (
        <Notice tone="info">
          <strong>Session ended</strong> — the host closed this support session. Nothing typed here is sent; close the window when you are done reading.
        </Notice>
      ) : (
        <Notice tone="bad">
          <strong>LIVE session</strong> — TLS-pinned to this token's certificate; commands run on the remote host over a real PTY (vim/top/htop work). Use only over a trusted network.
        </Notice>
      )}
      <div ref={area} className="support-terminal" />
    </div>
  );
}
