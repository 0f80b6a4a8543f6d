// The floating terminal windows above every page: moved by their head, sized
// by their corner, raised by a press, full screen by a double click.
import { lazy, Suspense, useEffect, useState, useSyncExternalStore } from 'react';
import { dialogIsOpen } from '../components/Modal';
import { IconClose, IconMaximize, IconRestore } from '../components/icons';
import type { TerminalStatus } from '../pages/Servers/TerminalView';
import {
  closeFloatingTerminal,
  fitViewport,
  floatingTerminals,
  keepReachable,
  raiseFloatingTerminal,
  resized,
  subscribeFloatingTerminals,
  updateFloatingTerminal,
  windowTitle,
  type FloatingTerminalWindow,
} from './floatingTerminals';

const TerminalView = lazy(() => import('../pages/Servers/TerminalView').then((m) => ({ default: m.TerminalView })));

const viewport = () => ({ width: window.innerWidth, height: window.innerHeight });

export function FloatingTerminals() {
  const windows = useSyncExternalStore(subscribeFloatingTerminals, floatingTerminals);

  useEffect(() => {
    const onResize = () => {
      for (const w of floatingTerminals()) updateFloatingTerminal(w.id, (x) => fitViewport(x, viewport()));
    };
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  if (windows.length === 0) return null;
  return (
    <>
      {windows.map((w) => (
        <FloatingWindow key={w.id} win={w} title={windowTitle(w, windows)} />
      ))}
    </>
  );
}

function FloatingWindow({ win, title }: { win: FloatingTerminalWindow; title: string }) {
  const [status, setStatus] = useState<TerminalStatus | null>(null);

  useEffect(() => {
    if (!win.full) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !dialogIsOpen()) updateFloatingTerminal(win.id, (x) => keepReachable({ ...x, full: false }, viewport()));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [win.full, win.id]);

  const toggleFull = () => updateFloatingTerminal(win.id, (x) => (x.full ? keepReachable({ ...x, full: false }, viewport()) : { ...x, full: true }));

  const startMove = (e: React.PointerEvent) => {
    if (win.full || (e.target as HTMLElement).closest('button')) return;
    e.preventDefault();
    const sx = e.clientX;
    const sy = e.clientY;
    const ox = win.x;
    const oy = win.y;
    const move = (m: PointerEvent) => updateFloatingTerminal(win.id, (x) => keepReachable({ ...x, x: ox + m.clientX - sx, y: oy + m.clientY - sy }, viewport()));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const startResize = (e: React.PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const sx = e.clientX;
    const sy = e.clientY;
    const ow = win.w;
    const oh = win.h;
    const move = (m: PointerEvent) => updateFloatingTerminal(win.id, (x) => resized(x, ow + m.clientX - sx, oh + m.clientY - sy, viewport()));
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  const style: React.CSSProperties = win.full ? { left: 10, top: 10, right: 10, bottom: 10, zIndex: win.z } : { left: win.x, top: win.y, width: win.w, height: win.h, zIndex: win.z };
  const tone = status?.status === 'connected' ? 'ok' : status?.status === 'error' ? 'bad' : '';
  return (
    <section className={`floating-terminal${win.full ? ' full' : ''}`} style={style} aria-label={`Terminal ${title}`} onPointerDownCapture={() => raiseFloatingTerminal(win.id)}>
      <header className="floating-head" title={win.full ? 'Double-click to restore' : 'Drag to move · double-click for full screen'} onPointerDown={startMove} onDoubleClick={toggleFull}>
        <span className={`status-dot ${tone}`} aria-hidden="true" />
        <span className="floating-title">{title}</span>
        <span className="floating-host mono">{win.serverHost}</span>
        <span className="floating-gap" />
        <button type="button" className="icon-btn" aria-label={win.full ? 'Exit full screen' : 'Full screen'} title={win.full ? 'Exit full screen (Esc)' : 'Full screen'} onClick={toggleFull}>
          {win.full ? <IconRestore /> : <IconMaximize />}
        </button>
        <button type="button" className="icon-btn" aria-label="Close" title="Close this window (ends its SSH session)" onClick={() => closeFloatingTerminal(win.id)}>
          <IconClose />
        </button>
      </header>
      <div className="floating-body">
        <Suspense fallback={null}>
          <TerminalView serverId={win.serverId} container={win.container ?? null} refitKey={win.full ? 'full' : 'window'} onConnectionChange={setStatus} />
        </Suspense>
      </div>
      {win.full ? null : <div className="floating-corner" aria-hidden="true" onPointerDown={startResize} />}
    </section>
  );
}
