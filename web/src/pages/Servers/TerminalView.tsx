// A terminal emulator bound to one back-end terminal session.
import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { invoke, listen } from '../../lib/ipc';

export type TerminalStatus = { status: 'connecting' | 'connected' | 'error' | 'closed' | 'ended'; connectedAt: number | null; error?: string };

type DataEvent = { sessionId: string; data: string };
const HOLD_LIMIT = 65536;

// Output that arrives before the session id is known is held, then written
// for that id only.
export class TerminalOutputBuffer {
  private id = '';
  private held: DataEvent[] = [];
  private count = 0;
  private closed = false;
  constructor(private sink: (data: string) => void) {}
  push(e: DataEvent) {
    if (this.closed) return;
    if (this.id) {
      if (e.sessionId === this.id) this.sink(e.data);
      return;
    }
    const data = e.data.length > HOLD_LIMIT ? e.data.slice(-HOLD_LIMIT) : e.data;
    this.held.push({ sessionId: e.sessionId, data });
    this.count += data.length;
    while (this.count > HOLD_LIMIT && this.held.length) {
      const over = this.count - HOLD_LIMIT;
      const first = this.held[0];
      if (first.data.length <= over) {
        this.held.shift();
        this.count -= first.data.length;
      } else {
        first.data = first.data.slice(over);
        this.count -= over;
      }
    }
  }
  attach(id: string) {
    this.id = id;
    for (const e of this.held) if (e.sessionId === id) this.sink(e.data);
    this.held = [];
    this.count = 0;
  }
  close() {
    this.closed = true;
    this.held = [];
  }
}

export function TerminalView({ serverId, reconnectKey, onStatus }: { serverId: string; reconnectKey?: number; onStatus?: (s: TerminalStatus) => void }) {
  const box = useRef<HTMLDivElement | null>(null);
  const statusRef = useRef(onStatus);
  statusRef.current = onStatus;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let alive = true;
    let session = '';
    let failed = false;
    let connectedAt: number | null = null;
    const report = (s: TerminalStatus) => statusRef.current?.(s);
    report({ status: 'connecting', connectedAt: null });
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
    const doFit = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) fit.fit();
    };
    doFit();
    const buffer = new TerminalOutputBuffer((d) => term.write(d));
    const fail = (message: string) => {
      if (failed || !alive) return;
      failed = true;
      if (session) void invoke('close_terminal', { sessionId: session }).catch(() => {});
      session = '';
      buffer.close();
      term.write(`\x1b[38;5;203mConnection failed: ${message}\x1b[0m\r\n`);
      term.write('\x1b[38;5;245mPress Enter to retry.\x1b[0m\r\n');
      report({ status: 'error', connectedAt: null, error: message });
    };
    const stopData = listen<DataEvent>('term://data', (e) => buffer.push(e));
    const stopExit = listen<{ sessionId: string }>('term://exit', (e) => {
      if (!session || e.sessionId !== session) return;
      term.write('\r\n\x1b[38;5;245m[The shell ended.]\x1b[0m\r\n');
      report({ status: 'ended', connectedAt });
    });
    let sent = { cols: 0, rows: 0 };
    const input = term.onData((data) => {
      if (session) void invoke('write_terminal', { sessionId: session, data }).catch((e) => fail(String(e)));
    });
    const size = { cols: Math.max(20, term.cols), rows: Math.max(2, term.rows) };
    invoke<string>('open_terminal', { serverId, size })
      .then((id) => {
        if (!alive) {
          void invoke('close_terminal', { sessionId: id }).catch(() => {});
          return;
        }
        session = id;
        connectedAt = Date.now();
        doFit();
        buffer.attach(id);
        report({ status: 'connected', connectedAt });
        sent = { cols: term.cols, rows: term.rows };
        void invoke('resize_terminal', { sessionId: id, size: sent }).catch((e) => term.write(`\r\nTerminal resize failed: ${String(e)}\r\n`));
      })
      .catch((e) => fail(String(e)));
    const observer = new ResizeObserver(() =>
      requestAnimationFrame(() => {
        doFit();
        if (session && (term.cols !== sent.cols || term.rows !== sent.rows)) {
          sent = { cols: term.cols, rows: term.rows };
          void invoke('resize_terminal', { sessionId: session, size: sent }).catch(() => {});
        }
      }),
    );
    observer.observe(el);
    return () => {
      alive = false;
      report({ status: 'closed', connectedAt });
      buffer.close();
      stopData();
      stopExit();
      input.dispose();
      observer.disconnect();
      if (session) void invoke('close_terminal', { sessionId: session }).catch(() => {});
      term.dispose();
    };
  }, [serverId, reconnectKey]);

  return <div className="mv-terminal" ref={box} data-testid="terminal" />;
}
