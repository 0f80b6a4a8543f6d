// A terminal emulator bound to one back-end terminal session.
import { useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { invoke, listen } from '../../lib/ipc';
import { orderedWrites } from '../../lib/orderedWrites';
import { STREAM_REOPENED } from '../../lib/sse';
import { TerminalFeed, type TerminalData } from '../../lib/terminalFeed';
import { TerminalWrites } from '../../lib/terminalWrites';
import { EVENTS, KEYS, TERMINAL_FONT_DEFAULT, isTerminalFont, readTerminalFont, readTerminalReader, setTerminalFont, setTerminalReader } from '../../lib/settings';
import { announce } from '../../components/announce';
import { moveFocusOut } from '../../components/focus';
import { TerminalKeys, setTabMovesFocus, tabMovesFocusOn } from './terminalKeys';

export type TerminalStatus = { status: 'connecting' | 'connected' | 'error' | 'closed' | 'ended'; connectedAt: number | null; error?: string };

type DataEvent = TerminalData;
const HOLD_LIMIT = 65536;
/** Narrower than this, output waits: full-screen programs draw garbage into a sliver. */
export const MIN_WRITE_COLS = 20;

// Output that arrives before the session id is known is held, then handed
// on for that id only. Past 64 KiB the oldest events go whole: the feed
// behind sees the gap their offsets leave and asks the core for them again.
export class TerminalOutputBuffer {
  private id = '';
  private held: DataEvent[] = [];
  private count = 0;
  private closed = false;
  constructor(private sink: (e: DataEvent) => void) {}
  push(e: DataEvent) {
    if (this.closed) return;
    if (this.id) {
      if (e.sessionId === this.id) this.sink(e);
      return;
    }
    this.held.push(e);
    this.count += e.data.length;
    while (this.count > HOLD_LIMIT && this.held.length > 1) this.count -= this.held.shift()!.data.length;
  }
  attach(id: string) {
    this.id = id;
    for (const e of this.held) if (e.sessionId === id) this.sink(e);
    this.held = [];
    this.count = 0;
  }
  close() {
    this.closed = true;
    this.held = [];
  }
}

/** Writes to the emulator only while it is wide enough; narrower, pieces wait in order. */
export class WidthGate {
  private held: [string, (() => void) | undefined][] = [];
  constructor(
    private cols: () => number,
    private write: (data: string, taken?: () => void) => void,
  ) {}
  push(data: string, taken?: () => void) {
    if (this.held.length === 0 && this.cols() >= MIN_WRITE_COLS) this.write(data, taken);
    else this.held.push([data, taken]);
  }
  release() {
    if (this.cols() < MIN_WRITE_COLS) return;
    const pieces = this.held;
    this.held = [];
    for (const [p, taken] of pieces) this.write(p, taken);
  }
}

/**
 * The line discipline of a container terminal. Its shell reads plain pipes
 * (no pseudo-terminal), so nothing echoes keys or edits lines on the far
 * side: keys are echoed here, Backspace and Ctrl+U edit the line, and the
 * line goes out with a line feed on Enter. Ctrl+C drops the line (there is
 * no signal to send); cursor and function keys are ignored.
 */
export class LineEditor {
  private line: string[] = [];
  constructor(
    private echo: (text: string) => void,
    private send: (line: string) => void,
  ) {}
  input(data: string) {
    const chars = [...data];
    for (let i = 0; i < chars.length; i++) {
      const c = chars[i];
      if (c === '\r' || c === '\n') {
        if (c === '\r' && chars[i + 1] === '\n') i++;
        this.echo('\r\n');
        this.send(this.line.join('') + '\n');
        this.line = [];
      } else if (c === '\x7f' || c === '\b') {
        if (this.line.pop() !== undefined) this.echo('\b \b');
      } else if (c === '\x15') {
        this.echo('\b \b'.repeat(this.line.length));
        this.line = [];
      } else if (c === '\x03') {
        this.echo('^C\r\n');
        this.line = [];
      } else if (c === '\x1b') {
        // An escape sequence: CSI up to its final byte, SS3 and one more, or one character.
        if (chars[i + 1] === '[') {
          i += 2;
          while (i < chars.length && !/[@-~]/.test(chars[i])) i++;
        } else {
          i += chars[i + 1] === 'O' ? 2 : 1;
        }
      } else if (c === '\t' || c >= ' ') {
        this.line.push(c);
        this.echo(c);
      }
    }
  }
}

export const CONTAINER_HINT = 'Container shell without a pseudo-terminal: lines are sent on Enter; full-screen programs will not work.';

/** The font size a Ctrl/Cmd key asks for, or null when the key is not one of them. */
export function fontKeyChange(key: string, current: number): number | null {
  const clamp = (v: number) => Math.min(22, Math.max(10, v));
  if (key === '+' || key === '=') return clamp(current + 0.5);
  if (key === '-') return clamp(current - 0.5);
  if (key === '0') return TERMINAL_FONT_DEFAULT;
  return null;
}

const IS_MAC = typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform || navigator.userAgent);

export interface TerminalViewProps {
  serverId: string;
  /** The container whose shell the core opens for this server (a line-mode terminal), if any. */
  container?: string | null;
  /** Any change reconnects (how the server is reached changed). */
  connectKey?: string;
  /** Any change reconnects (the user asked to). */
  reconnectKey?: number;
  /** Any change refits. */
  refitKey?: string;
  /** A change focuses the terminal. */
  focusKey?: number;
  fontSize?: number;
  onConnectionChange?: (s: TerminalStatus) => void;
  onUpload?: (fileName: string, path: string) => void;
}

interface Live {
  term: Terminal;
  fit: () => void;
  release: () => void;
  session: () => string;
  resizeIfChanged: (always: boolean) => void;
}

export function TerminalView({ serverId, container = null, connectKey, reconnectKey, refitKey, focusKey, fontSize, onConnectionChange, onUpload }: TerminalViewProps) {
  const box = useRef<HTMLDivElement | null>(null);
  const statusRef = useRef(onConnectionChange);
  statusRef.current = onConnectionChange;
  const uploadRef = useRef(onUpload);
  uploadRef.current = onUpload;
  const live = useRef<Live | null>(null);
  const fontRef = useRef(fontSize ?? readTerminalFont());
  const [retry, setRetry] = useState(0);
  const [dropping, setDropping] = useState(false);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let alive = true;
    let session = '';
    let failed = false;
    // The shell ended on the server: the session is gone, only Enter does anything.
    let ended = false;
    let connectedAt: number | null = null;
    const report = (s: TerminalStatus) => statusRef.current?.(s);
    report({ status: 'connecting', connectedAt: null });
    const term = new Terminal({
      fontFamily: 'ui-monospace, "SF Mono", Menlo, monospace',
      fontSize: fontRef.current,
      cursorBlink: true,
      // A container's shell writes bare line feeds; a pseudo-terminal's never do.
      convertEol: container !== null,
      theme: { background: '#0a0d11', foreground: '#e7ebf0', cursor: '#4cc9e0', selectionBackground: '#233' },
      screenReaderMode: readTerminalReader(),
    });
    const fitter = new FitAddon();
    term.loadAddon(fitter);
    term.open(el);
    const fit = () => {
      if (el.clientWidth > 0 && el.clientHeight > 0) fitter.fit();
    };
    fit();
    // Everything shown goes through one paced queue, in the order it came.
    const out = new TerminalWrites((d, parsed) => term.write(d, parsed));
    const show = (text: string) => out.push(text);
    const gate = new WidthGate(
      () => term.cols,
      (d, taken) => out.push(d, taken),
    );
    // The core reads more of the terminal as the emulator takes its output in.
    const feed = new TerminalFeed({
      write: (d, taken) => gate.push(d, taken),
      ack: (through) => (session ? invoke('ack_terminal', { sessionId: session, through }) : Promise.reject(new Error('closed'))),
      resume: (from) => (session ? invoke('resume_terminal', { sessionId: session, from }) : Promise.reject(new Error('closed'))),
    });
    const buffer = new TerminalOutputBuffer((e) => feed.take(e));

    const keys = new TerminalKeys();
    term.attachCustomKeyEventHandler((e) => {
      // The keys that hand focus back to the page, and the terminal's own switches.
      const action = keys.decide(e);
      if (action !== 'pass') {
        e.preventDefault();
        if (action === 'out' || action === 'back') moveFocusOut(el, action === 'back');
        else if (action === 'toggle-tab') {
          setTabMovesFocus(!tabMovesFocusOn());
          announce(tabMovesFocusOn() ? 'Tab moves focus: on' : 'Tab moves focus: off');
        } else {
          setTerminalReader(!readTerminalReader());
          announce(readTerminalReader() ? 'Terminal screen-reader mode: on' : 'Terminal screen-reader mode: off');
        }
        return false;
      }
      if (e.type !== 'keydown') return true;
      // The font keys act before the web view's own zoom sees them.
      if ((e.ctrlKey || e.metaKey) && !e.altKey) {
        const size = fontKeyChange(e.key, term.options.fontSize ?? TERMINAL_FONT_DEFAULT);
        if (size !== null) {
          e.preventDefault();
          setTerminalFont(size);
          return false;
        }
      }
      if (IS_MAC || !e.ctrlKey || e.altKey || e.metaKey) return true;
      const key = e.key.toLowerCase();
      if (key === 'c' && term.hasSelection()) {
        void navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
        return false;
      }
      if (key === 'v') {
        e.preventDefault();
        void navigator.clipboard
          ?.readText()
          .then((t) => term.paste(t))
          .catch(() => {});
        return false;
      }
      return true;
    });

    const fail = (message: string) => {
      if (failed || !alive) return;
      failed = true;
      if (session) void invoke('close_terminal', { sessionId: session }).catch(() => {});
      session = '';
      buffer.close();
      show(`\x1b[38;5;203mConnection failed: ${message}\x1b[0m\r\n`);
      show('\x1b[38;5;245mPress Enter to retry.\x1b[0m\r\n');
      report({ status: 'error', connectedAt: null, error: message });
    };

    let sent = { cols: 0, rows: 0 };
    const resizeIfChanged = (always: boolean) => {
      if (!session) return;
      if (!always && term.cols === sent.cols && term.rows === sent.rows) return;
      sent = { cols: term.cols, rows: term.rows };
      void invoke('resize_terminal', { sessionId: session, size: sent }).catch(() => {});
    };
    live.current = { term, fit, release: () => gate.release(), session: () => session, resizeIfChanged };

    // One write at a time, in the order typed.
    const send = orderedWrites(
      (data) => (session ? invoke('write_terminal', { sessionId: session, data }) : Promise.resolve()),
      (e) => fail(String(e)),
    );
    const write = (data: string) => {
      if (session) send(data);
    };
    const editor = container !== null ? new LineEditor(show, write) : null;
    const input = term.onData((data) => {
      if (session) {
        if (editor) editor.input(data);
        else write(data);
        return;
      }
      if ((failed || ended) && data.includes('\r')) setRetry((r) => r + 1);
    });

    const stopExit = listen<{ sessionId: string }>('term://exit', (e) => {
      if (!session || e.sessionId !== session) return;
      ended = true;
      void invoke('close_terminal', { sessionId: session }).catch(() => {});
      session = '';
      show('\r\n\x1b[38;5;245m[The shell ended.]\x1b[0m\r\n');
      show('\x1b[38;5;245mPress Enter to reconnect.\x1b[0m\r\n');
      report({ status: 'ended', connectedAt });
    });
    let stopData: () => void = () => {};
    let stopReopened: () => void = () => {};
    try {
      stopData = listen<DataEvent>('term://data', (e) => buffer.push(e));
      stopReopened = listen(STREAM_REOPENED, () => {
        if (session) feed.reopened();
      });
    } catch (e) {
      fail(String(e));
    }

    if (!failed) {
      const size = { cols: Math.max(MIN_WRITE_COLS, term.cols), rows: Math.max(2, term.rows) };
      invoke('open_terminal', { serverId, size })
        .then((id) => {
          if (!alive) {
            void invoke('close_terminal', { sessionId: id }).catch(() => {});
            return;
          }
          session = id;
          connectedAt = Date.now();
          fit();
          if (container !== null) show(`\x1b[38;5;245m${CONTAINER_HINT}\x1b[0m\r\n`);
          buffer.attach(id);
          report({ status: 'connected', connectedAt });
          gate.release();
          sent = { cols: term.cols, rows: term.rows };
          void invoke('resize_terminal', { sessionId: id, size: sent }).catch((e) => show(`\r\nTerminal resize failed: ${String(e)}\r\n`));
        })
        .catch((e) => fail(String(e)));
    }

    const observer = new ResizeObserver(() =>
      requestAnimationFrame(() => {
        if (!alive) return;
        fit();
        gate.release();
        resizeIfChanged(false);
      }),
    );
    observer.observe(el);

    // A file pasted into the terminal is uploaded instead of pasted as text.
    const onPaste = (e: ClipboardEvent) => {
      const file = e.clipboardData?.files?.[0];
      if (!file) return;
      e.preventDefault();
      e.stopPropagation();
      void upload(file);
    };
    el.addEventListener('paste', onPaste, true);

    return () => {
      alive = false;
      live.current = null;
      report({ status: 'closed', connectedAt });
      buffer.close();
      feed.close();
      out.close();
      stopData();
      stopReopened();
      stopExit();
      input.dispose();
      observer.disconnect();
      el.removeEventListener('paste', onPaste, true);
      if (session) void invoke('close_terminal', { sessionId: session }).catch(() => {});
      term.dispose();
    };
  }, [serverId, container, connectKey, reconnectKey, retry]);

  // A new font size: from the choice, or from the stored value when it changes.
  useEffect(() => {
    const apply = (size: number) => {
      fontRef.current = size;
      const l = live.current;
      if (!l) return;
      l.term.options.fontSize = size;
      twoFrames(() => {
        l.fit();
        l.release();
        l.resizeIfChanged(true);
      });
    };
    if (fontSize !== undefined) {
      if (isTerminalFont(fontSize) && fontSize !== fontRef.current) apply(fontSize);
      return;
    }
    const fromStore = () => {
      const size = readTerminalFont();
      if (size !== fontRef.current) apply(size);
    };
    const onStorage = (e: StorageEvent) => {
      if (e.key === KEYS.terminalFont) fromStore();
    };
    window.addEventListener(EVENTS.terminalFont, fromStore);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(EVENTS.terminalFont, fromStore);
      window.removeEventListener('storage', onStorage);
    };
  }, [fontSize]);

  // Screen-reader mode follows the remembered switch, in every open terminal.
  useEffect(() => {
    const apply = () => {
      const l = live.current;
      if (l) l.term.options.screenReaderMode = readTerminalReader();
    };
    const onStorage = (e: StorageEvent) => e.key === KEYS.terminalReader && apply();
    window.addEventListener(EVENTS.terminalReader, apply);
    window.addEventListener('storage', onStorage);
    return () => {
      window.removeEventListener(EVENTS.terminalReader, apply);
      window.removeEventListener('storage', onStorage);
    };
  }, []);

  const firstRefit = useRef(true);
  useEffect(() => {
    if (firstRefit.current) {
      firstRefit.current = false;
      return;
    }
    twoFrames(() => {
      const l = live.current;
      if (!l) return;
      l.fit();
      l.release();
      l.resizeIfChanged(false);
    });
  }, [refitKey]);

  const firstFocus = useRef(true);
  useEffect(() => {
    if (firstFocus.current) {
      firstFocus.current = false;
      return;
    }
    live.current?.term.focus();
    box.current?.closest('.mv-server-terminal')?.scrollIntoView({ block: 'start' });
  }, [focusKey]);

  const upload = async (file: File) => {
    const session = live.current?.session();
    if (!session) return;
    try {
      const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
      const path = await invoke('upload_to_cwd', { sessionId: session, fileName: file.name, bytes });
      uploadRef.current?.(file.name, String(path));
    } catch {
      // the view shows no upload errors; the shell's own output tells
    }
  };

  return (
    <div
      className={`mv-terminal${dropping ? ' mv-term-drop' : ''}`}
      ref={box}
      data-testid="terminal"
      onDragOver={(e) => {
        e.preventDefault();
        setDropping(true);
      }}
      onDragLeave={() => setDropping(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDropping(false);
        const file = e.dataTransfer.files?.[0];
        if (file) void upload(file);
      }}
    />
  );
}

function twoFrames(work: () => void) {
  requestAnimationFrame(() => {
    work();
    requestAnimationFrame(work);
  });
}
