// The terminal side of a server's view: the connection header, the Terminal
// tab's toolbar, the terminal itself and the height separator.
import { lazy, Suspense, useEffect, useRef, useState } from 'react';
import { dialogIsOpen } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { EVENTS, KEYS, readTerminalFont, readTerminalHeight, setTerminalFont, writeTerminalHeight } from '../../lib/settings';
import { openFloatingTerminal } from '../../shell/floatingTerminals';
import { NEED_AUTH_TOAST, featureAllowed, serverWritable, terminalRefusal, terminalAddress, terminalContainer, type AccessMethod, type Authentication, type Server } from './model';
import type { TerminalStatus } from './TerminalView';

// The emulator is large: it loads the first time a terminal is shown.
const TerminalView = lazy(() => import('./TerminalView').then((m) => ({ default: m.TerminalView })));

export const FONT_CHOICES: number[] = Array.from({ length: 25 }, (_, i) => 10 + i * 0.5);

export interface TerminalAccess {
  allowed: boolean;
  /** The core's sentence when it refuses a terminal here. */
  refusal?: string | null;
  usable: boolean;
  hasSsh: boolean;
}

type Perms = Parameters<typeof featureAllowed>[0];

export function terminalAccess(server: Server, perms: Perms, isAdmin: boolean): TerminalAccess {
  const allowed = featureAllowed(perms, server.id, 'terminal') && (isAdmin || serverWritable(perms, server.id));
  const hasSsh = server.access.some((a) => a.protocol === 'ssh');
  const usable = server.access.some((a) => a.protocol === 'docker') || server.access.some((a) => a.protocol === 'ssh' && !!a.authId);
  if (!allowed) return { allowed, refusal: terminalRefusal(perms, server.id), usable, hasSsh };
  return { allowed, usable, hasSsh };
}

/** Editing how the server is reached reconnects its terminal. */
export function connectKeyOf(server: Server): string {
  const methods = server.access.map((a) => `${a.protocol}:${a.port}:${a.authId ?? ''}${a.protocol === 'docker' ? `:${a.container ?? ''}` : ''}`).join(',');
  return `${server.host}|${server.jumpServerId ?? ''}|${methods}`;
}

export function elapsed(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

export function stateLine(access: TerminalAccess, status: TerminalStatus | null, now: number): string {
  if (!access.allowed) return 'Terminal restricted';
  if (!access.usable) return access.hasSsh ? 'Authentication required' : 'SSH not configured';
  switch (status?.status) {
    case 'connected':
      return status.connectedAt != null ? `Connected · ${elapsed(now - status.connectedAt)}` : 'Connected';
    case 'error':
      return 'Connection failed';
    case 'closed':
    case 'ended':
      return 'Disconnected';
    default:
      return 'Connecting…';
  }
}

export function statusBadge(status: TerminalStatus | null): string | undefined {
  if (!status) return undefined;
  return { connecting: 'connecting', connected: 'connected', error: 'error', closed: 'closed', ended: 'ended' }[status.status];
}

export interface ConnectionHeaderProps {
  server: Server;
  auths: readonly Authentication[];
  isAdmin: boolean;
  access: TerminalAccess;
  status: TerminalStatus | null;
  onConnect: () => void;
  onShowAccess: () => void;
  onProtocol: (method: AccessMethod) => void;
}

export function ConnectionHeader({ server, auths, isAdmin, access, status, onConnect, onShowAccess, onProtocol }: ConnectionHeaderProps) {
  const [now, setNow] = useState(() => Date.now());
  const connected = status?.status === 'connected';
  useEffect(() => {
    if (!connected) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [connected]);
  const others = server.access.filter((a) => a.protocol !== 'ssh');
  const tone = !access.allowed || !access.usable ? 'am' : connected ? 'ok' : status?.status === 'error' ? 'bad' : '';
  return (
    <div className="connection-header">
      <div className="connection-title">
        <h1 tabIndex={-1}>{server.name}</h1>
        <p className="page-sub mono">{terminalAddress(server, auths)}</p>
        <p className={`connection-state ${tone}`} data-testid="connection-state">
          <span className={`status-dot ${tone}`} aria-hidden="true" />
          {stateLine(access, status, now)}
        </p>
      </div>
      {access.allowed ? (
        <div className="connection-actions">
          <button type="button" className="btn btn-small btn-primary" disabled={status?.status === 'connecting' || !access.usable} onClick={onConnect}>
            {connected ? 'Reconnect' : 'Connect'}
          </button>
          {others.map((m, i) => (
            <button key={`${m.protocol}-${i}`} type="button" className="btn btn-small" onClick={() => onProtocol(m)}>
              {m.protocol.toUpperCase()}
            </button>
          ))}
        </div>
      ) : null}
      {access.allowed && status?.status === 'error' && status.error ? <p className="connection-error">{status.error}</p> : null}
      {access.allowed && !access.usable ? (
        isAdmin ? (
          <p className="connection-hint">
            {NEED_AUTH_TOAST}{' '}
            <button type="button" className="btn btn-small" onClick={onShowAccess}>
              Show Access
            </button>
          </p>
        ) : (
          <p className="connection-hint">Ask your team administrator to configure SSH authentication.</p>
        )
      ) : null}
    </div>
  );
}

export interface TerminalPanelProps {
  server: Server;
  access: TerminalAccess;
  mounted: boolean;
  active: boolean;
  /** The live figures beside the tools, when the user may see them. */
  figures?: React.ReactNode;
  reconnectKey: number;
  focusKey: number;
  jumpEditor?: React.ReactNode;
  status: TerminalStatus | null;
  onStatus: (s: TerminalStatus) => void;
  onFiles: () => void;
}

function fullScreenStyle(full: boolean): React.CSSProperties | undefined {
  return full ? { position: 'fixed', inset: 12, zIndex: 25 } : undefined;
}

export function TerminalPanel({ server, access, mounted, active, figures, reconnectKey, focusKey, jumpEditor, status, onStatus, onFiles }: TerminalPanelProps) {
  const toast = useToast();
  const container = terminalContainer(server);
  const [font, setFont] = useState(readTerminalFont);
  const [height, setHeight] = useState(() => readTerminalHeight());
  const [full, setFull] = useState(false);
  const heightRef = useRef(height);
  heightRef.current = height;

  // The stored font can change elsewhere (another window, the font keys).
  useEffect(() => {
    const sync = () => setFont(readTerminalFont());
    const onStorage = (e: StorageEvent) => e.key === KEYS.terminalFont && sync();
    window.addEventListener(EVENTS.terminalFont, sync);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(EVENTS.terminalFont, sync);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  useEffect(() => {
    if (!full) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !dialogIsOpen()) setFull(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [full]);

  const setStoredHeight = (px: number) => {
    const h = Math.max(240, Math.round(px));
    setHeight(h);
    writeTerminalHeight(h);
  };
  const drag = (e: React.PointerEvent) => {
    e.preventDefault();
    const startY = e.clientY;
    const start = heightRef.current;
    const move = (m: PointerEvent) => setStoredHeight(start + m.clientY - startY);
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  const key = (e: React.KeyboardEvent) => {
    const step = e.shiftKey ? 100 : 20;
    if (e.key === 'ArrowUp') setStoredHeight(heightRef.current - step);
    else if (e.key === 'ArrowDown') setStoredHeight(heightRef.current + step);
    else if (e.key === 'Home') setStoredHeight(480);
    else return;
    e.preventDefault();
  };

  const separate = () => {
    const refusal = openFloatingTerminal({ id: server.id, name: server.name, host: server.host, container: terminalContainer(server) });
    if (refusal) toast.push(refusal, 'warn');
  };

  return (
    <div className={`mv-server-terminal${full ? ' full' : ''}`} style={fullScreenStyle(full)}>
      <div className="terminal-tools">
        <span className="terminal-tools-title">{full ? `${server.name} · ${statusBadge(status) ?? 'connecting'}` : container !== null ? 'Container terminal' : 'SSH terminal'}</span>
        <label className="terminal-font">
          Font{' '}
          <select
            aria-label="Font"
            value={String(font)}
            onChange={(e) => {
              const v = Number(e.target.value);
              setFont(v);
              setTerminalFont(v);
            }}
          >
            {FONT_CHOICES.map((v) => (
              <option key={v} value={String(v)}>
                {v} px
              </option>
            ))}
          </select>
        </label>
        {figures}
        {jumpEditor}
        <span className="terminal-tools-gap" />
        <button type="button" className="btn btn-small" onClick={onFiles}>
          Files
        </button>
        <button type="button" className="btn btn-small" disabled={!access.allowed || !access.usable} onClick={separate}>
          Separate window
        </button>
        <button type="button" className="btn btn-small" onClick={() => setFull(!full)}>
          {full ? 'Exit full screen' : 'Full screen'}
        </button>
      </div>
      <div className="terminal-box" style={{ height: full ? undefined : height }}>
        {mounted && access.allowed && access.usable ? (
          <Suspense fallback={null}>
            <TerminalView
              serverId={server.id}
              container={container}
              connectKey={connectKeyOf(server)}
              reconnectKey={reconnectKey}
              refitKey={`${active}|${full}|${height}`}
              focusKey={focusKey}
              fontSize={font}
              onConnectionChange={onStatus}
              onUpload={(name, path) => toast.push(`Uploaded ${name} → ${path}`, 'ok')}
            />
          </Suspense>
        ) : !access.allowed ? (
          <p className="terminal-refusal" role="status">
            {access.refusal ?? 'You may not open a terminal on this server.'}
          </p>
        ) : null}
      </div>
      {full ? null : (
        // A focusable separator is a widget (a window splitter), which the lint's role table does not know.
        // eslint-disable-next-line jsx-a11y/no-noninteractive-element-interactions
        <div
          className="terminal-separator"
          role="separator"
          aria-orientation="horizontal"
          aria-label="Terminal height"
          // A focusable separator is a control: it tells where it stands, in pixels
          // from the least height to the window's (a dragged one may pass that).
          aria-valuemin={240}
          aria-valuemax={Math.max(height, window.innerHeight)}
          aria-valuenow={height}
          aria-valuetext={`${height} px`}
          tabIndex={0}
          title="Drag to resize · Arrow keys adjust · Home resets"
          onPointerDown={drag}
          onKeyDown={key}
        />
      )}
    </div>
  );
}
