// Floating terminal windows: the list the shell keeps above every page for the
// whole run (never stored), the limits on opening one, stacking and geometry.
import { registerFloatingWindow } from './floating';

export interface FloatingTerminalWindow {
  id: string;
  serverId: string;
  serverName: string;
  serverHost: string;
  /** The container whose shell it shows, when the server's terminal is a container's. */
  container?: string | null;
  n: number;
  x: number;
  y: number;
  w: number;
  h: number;
  z: number;
  full: boolean;
}

export interface Viewport {
  width: number;
  height: number;
}

export const PER_SERVER_LIMIT = 3;
export const TOTAL_LIMIT = 9;
const Z_BASE = 30;
const Z_TOP = 58;
export const MIN_W = 320;
export const MIN_H = 220;

/** A new window for `server`, or the sentence that refuses it. */
export function planWindow(
  open: readonly FloatingTerminalWindow[],
  server: { id: string; name: string; host: string; container?: string | null },
  viewport: Viewport,
  id: string,
): FloatingTerminalWindow | string {
  const mine = open.filter((w) => w.serverId === server.id);
  if (mine.length >= PER_SERVER_LIMIT) return `${server.name} already has ${PER_SERVER_LIMIT} floating windows — close one first.`;
  if (open.length >= TOTAL_LIMIT) return `${TOTAL_LIMIT} floating windows are open — close one first.`;
  let n = 1;
  while (mine.some((w) => w.n === n)) n++;
  const w = Math.min(560, Math.max(320, viewport.width - 48));
  const h = Math.min(360, Math.max(240, viewport.height - 96));
  const k = open.length;
  const x = Math.min(72 + 34 * k, Math.max(8, viewport.width - w - 16));
  const y = Math.min(72 + 34 * k, Math.max(8, viewport.height - h - 16));
  return { id, serverId: server.id, serverName: server.name, serverHost: server.host, ...(server.container ? { container: server.container } : {}), n, x, y, w, h, z: 0, full: false };
}

/**
 * Brings `id` to the front. The counter climbs from 30; at 58 the windows are
 * renumbered from 30 in their current order so it never runs away.
 */
export function raise(windows: readonly FloatingTerminalWindow[], id: string, counter: number): { windows: FloatingTerminalWindow[]; counter: number } {
  let next = windows.map((w) => ({ ...w }));
  let c = counter;
  if (c >= Z_TOP) {
    const order = [...next].sort((a, b) => a.z - b.z);
    c = Z_BASE - 1;
    for (const w of order) w.z = ++c;
  }
  c++;
  next = next.map((w) => (w.id === id ? { ...w, z: c } : w));
  return { windows: next, counter: c };
}

/** A moved or restored window stays where its head can still be reached. */
export function keepReachable(w: FloatingTerminalWindow, viewport: Viewport): FloatingTerminalWindow {
  const x = Math.min(Math.max(w.x, 90 - w.w), viewport.width - 90);
  const y = Math.min(Math.max(w.y, 0), viewport.height - 40);
  return { ...w, x, y };
}

export function resized(w: FloatingTerminalWindow, width: number, height: number, viewport: Viewport): FloatingTerminalWindow {
  return {
    ...w,
    w: Math.round(Math.min(Math.max(width, MIN_W), Math.max(MIN_W, viewport.width - 16))),
    h: Math.round(Math.min(Math.max(height, MIN_H), Math.max(MIN_H, viewport.height - 16))),
  };
}

/** After the viewport changes size every window that is not full screen fits again. */
export function fitViewport(w: FloatingTerminalWindow, viewport: Viewport): FloatingTerminalWindow {
  if (w.full) return w;
  const sized = { ...w, w: Math.min(w.w, Math.max(MIN_W, viewport.width - 16)), h: Math.min(w.h, Math.max(MIN_H, viewport.height - 16)) };
  return keepReachable(sized, viewport);
}

export function windowTitle(w: FloatingTerminalWindow, all: readonly FloatingTerminalWindow[]): string {
  const count = all.filter((o) => o.serverId === w.serverId).length;
  return w.n > 1 || count > 1 ? `${w.serverName} · ${w.n}` : w.serverName;
}

// ---- the shell's list ---------------------------------------------------------

type Listener = (windows: readonly FloatingTerminalWindow[]) => void;

let windows: FloatingTerminalWindow[] = [];
let counter = Z_BASE;
let running = 0;
const listeners = new Set<Listener>();
let unregister: (() => void) | null = null;

function publish(next: FloatingTerminalWindow[]) {
  windows = next;
  // Signing out closes every window, and with them their sessions.
  if (windows.length > 0 && !unregister) unregister = registerFloatingWindow(closeAllFloatingTerminals);
  if (windows.length === 0 && unregister) {
    unregister();
    unregister = null;
  }
  for (const l of [...listeners]) l(windows);
}

export function floatingTerminals(): readonly FloatingTerminalWindow[] {
  return windows;
}

export function subscribeFloatingTerminals(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function viewportNow(): Viewport {
  return { width: window.innerWidth, height: window.innerHeight };
}

export function openFloatingTerminal(server: { id: string; name: string; host: string; container?: string | null }): string | null {
  const planned = planWindow(windows, server, viewportNow(), `pin_${++running}`);
  if (typeof planned === 'string') return planned;
  const r = raise([...windows, planned], planned.id, counter);
  counter = r.counter;
  publish(r.windows);
  return null;
}

export function raiseFloatingTerminal(id: string): void {
  const top = windows.reduce((m, w) => Math.max(m, w.z), 0);
  if (windows.find((w) => w.id === id)?.z === top && top === counter) return;
  const r = raise(windows, id, counter);
  counter = r.counter;
  publish(r.windows);
}

export function updateFloatingTerminal(id: string, change: (w: FloatingTerminalWindow) => FloatingTerminalWindow): void {
  publish(windows.map((w) => (w.id === id ? change(w) : w)));
}

export function closeFloatingTerminal(id: string): void {
  publish(windows.filter((w) => w.id !== id));
}

export function closeAllFloatingTerminals(): void {
  publish([]);
}

export function resetFloatingTerminalsForTests(): void {
  windows = [];
  counter = Z_BASE;
  running = 0;
  if (unregister) unregister();
  unregister = null;
}
