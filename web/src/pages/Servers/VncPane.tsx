// The VNC window: a desktop canvas fed by "vnc://" events, with pointer and
// key input sent back to the core's session.
import { useEffect, useRef, useState } from 'react';
import { invoke, transportKind } from '../../lib/ipc';
import { errorText } from '../../lib/errors';
import { DialogShell, useTitleId } from '../../components/Modal';
import { watchDesktop } from './desktopFrames';
import './vnc.css';

const KEYSYMS: Record<string, number> = {
  Enter: 65293, Backspace: 65288, Tab: 65289, Escape: 65307, Delete: 65535,
  ArrowLeft: 65361, ArrowUp: 65362, ArrowRight: 65363, ArrowDown: 65364,
  Home: 65360, End: 65367, PageUp: 65365, PageDown: 65366,
  Shift: 65505, Control: 65507, Alt: 65513, Meta: 65511, CapsLock: 65509,
};
for (let i = 1; i <= 12; i++) KEYSYMS[`F${i}`] = 65469 + i;

/** The X keysym of a key value; 0 when the key is not sent. */
export function vncKeysym(key: string): number {
  if (key in KEYSYMS) return KEYSYMS[key];
  if (key.length === 1) return key.charCodeAt(0);
  return 0;
}

/** The RFB button mask of the browser's pressed-buttons mask. */
export function vncButtons(browser: number): number {
  return (browser & 1 ? 1 : 0) | (browser & 4 ? 2 : 0) | (browser & 2 ? 4 : 0);
}

/** The two masks of one wheel notch. */
export function wheelMasks(deltaY: number): [number, number] {
  return [deltaY < 0 ? 8 : 16, 0];
}

/** A client position mapped to a canvas pixel, clamped to the canvas. */
export function mapToCanvas(client: number, start: number, boxSize: number, canvasSize: number): number {
  if (boxSize <= 0 || canvasSize <= 0) return 0;
  const v = Math.round(((client - start) / boxSize) * canvasSize);
  return Math.max(0, Math.min(canvasSize - 1, v));
}

export function VncPane({ serverId }: { serverId: string }) {
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  const real = transportKind() !== 'preview';

  useEffect(() => {
    let sessionId = '';
    let closed = false;
    const mine = (e: { sessionId: string }) => !sessionId || e.sessionId === sessionId;
    const unwatch = watchDesktop('VNC', () => canvas.current, mine, { problem: setError, shown: () => setConnected(true) });

    const el = canvas.current;
    const point = (e: MouseEvent) => {
      const box = el!.getBoundingClientRect();
      return {
        x: mapToCanvas(e.clientX, box.left, box.width, el!.width),
        y: mapToCanvas(e.clientY, box.top, box.height, el!.height),
      };
    };
    const pointer = (at: { x: number; y: number }, buttons: number) => {
      if (sessionId) void invoke('vnc_pointer', { sessionId, ...at, buttons }).catch(() => {});
    };
    const key = (keysym: number, down: boolean) => {
      if (sessionId) void invoke('vnc_key', { sessionId, keysym, down }).catch(() => {});
    };
    const onMouse = (e: MouseEvent) => {
      if (!sessionId) return;
      pointer(point(e), vncButtons(e.buttons));
    };
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      if (!sessionId) return;
      const at = point(e);
      const [first, second] = wheelMasks(e.deltaY);
      pointer(at, first);
      pointer(at, second);
    };
    const onKey = (down: boolean) => (e: KeyboardEvent) => {
      if (!sessionId) return;
      const keysym = vncKeysym(e.key);
      if (!keysym) return;
      e.preventDefault();
      key(keysym, down);
    };
    const onKeyDown = onKey(true);
    const onKeyUp = onKey(false);
    const noMenu = (e: Event) => e.preventDefault();
    if (el) {
      el.addEventListener('mousemove', onMouse);
      el.addEventListener('mousedown', onMouse);
      el.addEventListener('mouseup', onMouse);
      el.addEventListener('wheel', onWheel, { passive: false });
      el.addEventListener('keydown', onKeyDown);
      el.addEventListener('keyup', onKeyUp);
      el.addEventListener('contextmenu', noMenu);
    }

    invoke('open_vnc', { serverId }).then(
      (id) => {
        if (closed) {
          void invoke('close_vnc', { sessionId: id }).catch(() => {});
          return;
        }
        sessionId = id;
      },
      (err) => {
        if (!closed) setError(errorText(err));
      },
    );
    if (el) {
      el.tabIndex = 0;
      el.focus();
    }

    return () => {
      closed = true;
      unwatch();
      if (el) {
        el.removeEventListener('mousemove', onMouse);
        el.removeEventListener('mousedown', onMouse);
        el.removeEventListener('mouseup', onMouse);
        el.removeEventListener('wheel', onWheel);
        el.removeEventListener('keydown', onKeyDown);
        el.removeEventListener('keyup', onKeyUp);
        el.removeEventListener('contextmenu', noMenu);
      }
      if (sessionId) void invoke('close_vnc', { sessionId }).catch(() => {});
    };
  }, [serverId]);

  return (
    <div className="vnc-pane">
      {error !== null ? (
        <div className="notice notice-bad vnc-note">VNC: {error}</div>
      ) : !real ? (
        <div className="notice vnc-note">Browser preview — VNC needs the desktop app's real RFB backend. Run in the app to see a live screen.</div>
      ) : !connected ? (
        <div className="vnc-note">Connecting to VNC…</div>
      ) : null}
      <canvas ref={canvas} className="vnc-canvas" data-testid="vnc-canvas" width={0} height={0} style={{ display: error === null ? undefined : 'none' }} />
    </div>
  );
}

/** The window over the page; Escape leaves full screen, or closes. */
export function VncWindow({ serverId, serverName, onClose }: { serverId: string; serverName: string; onClose: () => void }) {
  const [full, setFull] = useState(false);
  const titleId = useTitleId();
  return (
    <DialogShell className="vnc-dialog" titleId={titleId} keepOnBackdrop escapeFirst onClose={() => (full ? setFull(false) : onClose())}>
      <div className={full ? 'vnc-card full' : 'vnc-card'}>
        <div className="vnc-head">
          <h2 className="vnc-title" id={titleId} tabIndex={-1} data-dialog-title="">
            VNC — {serverName}
          </h2>
          <button type="button" className="btn" title={full ? 'Exit full screen (Esc)' : 'Full screen'} onClick={() => setFull(!full)}>
            {full ? 'Exit' : 'Full screen'}
          </button>
          <button type="button" className="btn" onClick={onClose}>Close</button>
        </div>
        <VncPane key={full ? 'full' : 'window'} serverId={serverId} />
      </div>
    </DialogShell>
  );
}
