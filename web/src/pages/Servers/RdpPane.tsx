// The RDP window over the Servers page: a canvas fed by the session's frames,
// pointer and keys sent back, and the certificate trust dialogs.
import { useEffect, useRef, useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { DialogShell, useTitleId } from '../../components/Modal';
import { Notice } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke, listen, transportKind, type ArgsOf } from '../../lib/ipc';
import type { Server } from './model';
import { watchDesktop } from './desktopFrames';

// Set-1 make codes by the physical key; E0-prefixed keys carry 0xE000.
const SET1: Record<string, number> = {
  Escape: 1, Minus: 12, Equal: 13, Backspace: 14, Tab: 15, BracketLeft: 26, BracketRight: 27, Enter: 28,
  ControlLeft: 29, Semicolon: 39, Quote: 40, Backquote: 41, ShiftLeft: 42, Backslash: 43, Comma: 51,
  Period: 52, Slash: 53, ShiftRight: 54, NumpadMultiply: 55, AltLeft: 56, Space: 57, CapsLock: 58,
  NumLock: 69, ScrollLock: 70, Numpad7: 71, Numpad8: 72, Numpad9: 73, NumpadSubtract: 74, Numpad4: 75,
  Numpad5: 76, Numpad6: 77, NumpadAdd: 78, Numpad1: 79, Numpad2: 80, Numpad3: 81, Numpad0: 82,
  NumpadDecimal: 83, F11: 87, F12: 88,
};
const E0: Record<string, number> = {
  NumpadEnter: 28, ControlRight: 29, NumpadDivide: 53, AltRight: 56, Home: 71, ArrowUp: 72, PageUp: 73,
  ArrowLeft: 75, ArrowRight: 77, End: 79, ArrowDown: 80, PageDown: 81, Insert: 82, Delete: 83,
  MetaLeft: 91, MetaRight: 92, ContextMenu: 93,
};
['Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9', 'Digit0'].forEach((k, i) => (SET1[k] = 2 + i));
'QWERTYUIOP'.split('').forEach((c, i) => (SET1[`Key${c}`] = 16 + i));
'ASDFGHJKL'.split('').forEach((c, i) => (SET1[`Key${c}`] = 30 + i));
'ZXCVBNM'.split('').forEach((c, i) => (SET1[`Key${c}`] = 44 + i));
for (let i = 1; i <= 10; i++) SET1[`F${i}`] = 58 + i;

/** The RDP scancode of a key by its `code`; 0 for keys that are not sent. */
export function rdpScancode(code: string): number {
  if (code in E0) return 0xe000 + E0[code];
  return SET1[code] ?? 0;
}

/** A client position over a box mapped to canvas pixels, clamped. */
export function canvasPoint(clientX: number, clientY: number, box: { left: number; top: number; width: number; height: number }, w: number, h: number) {
  const clamp = (v: number, max: number) => Math.max(0, Math.min(max - 1, v));
  return {
    x: clamp(Math.round(((clientX - box.left) / (box.width || 1)) * w), w),
    y: clamp(Math.round(((clientY - box.top) / (box.height || 1)) * h), h),
  };
}

type Mismatch = { sessionId: string; host: string; port: number; expectedFingerprint: string; presentedFingerprint: string };

export function RdpPane({ server }: { server: Server }) {
  const confirm = useConfirm();
  const wrap = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const [error, setError] = useState<string | null>(null);
  const [connected, setConnected] = useState(false);
  const live = transportKind() !== 'preview';

  useEffect(() => {
    let closed = false;
    let sessionId = '';
    let frame = 0;
    let mismatch: Mismatch | null = null;
    let trusting = false;
    const offs: (() => void)[] = [];
    const mine = (e: { sessionId: string }) => !sessionId || e.sessionId === sessionId;
    offs.push(watchDesktop('RDP', () => canvas.current, mine, { problem: setError, shown: () => setConnected(true) }));
    if (live) offs.push(listen<Mismatch>('rdp://trust-mismatch', (e) => (mismatch = e)));

    const nextFrame = () => new Promise<void>((resolve) => (frame = requestAnimationFrame(() => resolve())));

    const trustSteps = async (text: string) => {
      if (!live || trusting) return setError(text);
      if (mismatch && text.includes(mismatch.host)) {
        const m = mismatch;
        mismatch = null;
        const ok = await confirm({
          title: 'RDP certificate changed — connection blocked',
          message: (
            <>
              <p>Verify the new fingerprint with your administrator through another channel. Reset only after confirming a legitimate certificate rotation.</p>
              <p className="mono">Previous: {m.expectedFingerprint}</p>
              <p className="mono">Presented: {m.presentedFingerprint}</p>
            </>
          ),
          confirmLabel: 'Reset the previous pin',
          danger: true,
        });
        if (closed) return;
        if (!ok) return setError(text);
        try {
          await invoke('reset_rdp_certificate', { serverId: server.id, expectedFingerprint: m.expectedFingerprint });
          setError(null);
          void openSession();
        } catch (err) {
          setError(errorText(err));
        }
        return;
      }
      if (!text.includes('certificate needs explicit trust')) return setError(text);
      trusting = true;
      try {
        const list = await invoke('pending_rdp_certificates', { serverId: server.id });
        if (closed) return;
        const p = list[0];
        if (!p) return setError(text);
        const ok = await confirm({
          title: 'Verify the RDP server certificate',
          message: (
            <>
              <p>
                Compare this fingerprint with the server administrator before trusting {p.host}:{p.port}.
              </p>
              <p className="mono">{p.fingerprint}</p>
              <p>Your credentials have not been sent. A changed certificate will be blocked.</p>
            </>
          ),
          confirmLabel: 'Trust this certificate',
        });
        if (closed) return;
        if (!ok) return setError('Server certificate was not trusted.');
        try {
          await invoke('trust_rdp_certificate', { serverId: server.id, fingerprint: p.fingerprint });
          trusting = false;
          setError(null);
          void openSession();
        } catch (err) {
          setError(errorText(err));
        }
      } catch (err) {
        setError(errorText(err));
      } finally {
        trusting = false;
      }
    };

    const openSession = async () => {
      const measure = () => {
        const r = wrap.current?.getBoundingClientRect();
        return { w: Math.round(r?.width ?? 0), h: Math.round(r?.height ?? 0) };
      };
      let size = measure();
      for (let waited = 0; (size.w < 200 || size.h < 200) && waited < 20; waited++) {
        await nextFrame();
        if (closed) return;
        size = measure();
      }
      const args: ArgsOf<'open_rdp'> = { serverId: server.id };
      if (size.w) args.width = size.w;
      if (size.h) args.height = size.h;
      try {
        const id = await invoke('open_rdp', args);
        if (closed) {
          void invoke('close_rdp', { sessionId: id }).catch(() => undefined);
          return;
        }
        sessionId = id;
        canvas.current?.focus();
      } catch (err) {
        if (!closed) await trustSteps(errorText(err));
      }
    };

    void (async () => {
      await nextFrame();
      if (!closed) await openSession();
    })();

    // Input, once a session id is known.
    const el = canvas.current;
    const pointer = (e: MouseEvent) => {
      if (!sessionId || !el) return;
      const { x, y } = canvasPoint(e.clientX, e.clientY, el.getBoundingClientRect(), el.width, el.height);
      void invoke('rdp_pointer', { sessionId, x, y, buttons: e.buttons & 0xff }).catch(() => undefined);
    };
    const key = (down: boolean) => (e: KeyboardEvent) => {
      if (!sessionId) return;
      const scancode = rdpScancode(e.code);
      if (!scancode) return;
      e.preventDefault();
      void invoke('rdp_key', { sessionId, scancode, down }).catch(() => undefined);
    };
    const menu = (e: Event) => e.preventDefault();
    const onDown = key(true);
    const onUp = key(false);
    if (el) {
      el.addEventListener('mousemove', pointer);
      el.addEventListener('mousedown', pointer);
      el.addEventListener('mouseup', pointer);
      el.addEventListener('contextmenu', menu);
      el.addEventListener('keydown', onDown);
      el.addEventListener('keyup', onUp);
    }

    return () => {
      closed = true;
      cancelAnimationFrame(frame);
      offs.forEach((off) => off());
      if (el) {
        el.removeEventListener('mousemove', pointer);
        el.removeEventListener('mousedown', pointer);
        el.removeEventListener('mouseup', pointer);
        el.removeEventListener('contextmenu', menu);
        el.removeEventListener('keydown', onDown);
        el.removeEventListener('keyup', onUp);
      }
      if (sessionId) void invoke('close_rdp', { sessionId }).catch(() => undefined);
    };
  }, [server.id, live, confirm]);

  return (
    <div className="rdp-pane" ref={wrap}>
      {error !== null ? (
        <Notice tone="bad">RDP: {error}</Notice>
      ) : !live ? (
        <Notice>Browser preview — RDP needs the desktop app's real backend. Run in the app to see a live screen.</Notice>
      ) : !connected ? (
        <div className="rdp-connecting">Connecting to RDP…</div>
      ) : null}
      <canvas ref={canvas} className="rdp-canvas" tabIndex={0} aria-label="Remote desktop" hidden={error !== null || !connected} />
    </div>
  );
}

/** The window over the page: title, full screen, close; Escape leaves full screen or closes. */
export function RdpWindow({ server, onClose }: { server: Server; onClose: () => void }) {
  const [full, setFull] = useState(false);
  const titleId = useTitleId();
  return (
    <DialogShell className="remote-dialog" titleId={titleId} keepOnBackdrop escapeFirst onClose={() => (full ? setFull(false) : onClose())}>
      <div className={`remote-card${full ? ' remote-full' : ''}`}>
        <header className="remote-head">
          <h2 id={titleId} tabIndex={-1} data-dialog-title="">
            RDP — {server.name}
          </h2>
          <div className="remote-actions">
            <button type="button" className="btn btn-small" title={full ? 'Exit full screen (Esc)' : 'Full screen'} onClick={() => setFull(!full)}>
              {full ? 'Exit' : 'Full screen'}
            </button>
            <button type="button" className="btn btn-small" onClick={onClose}>
              Close
            </button>
          </div>
        </header>
        {/* Rebuilt on a switch of full screen: a new session with the new size. */}
        <RdpPane key={full ? 'full' : 'window'} server={server} />
      </div>
    </DialogShell>
  );
}
