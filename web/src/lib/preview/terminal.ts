// A simulated shell for the terminal commands, so a terminal opened in the
// browser preview behaves like one: a banner, echo, Backspace and a few
// canned answers.
import type { DemoDb } from './data';

type Args = Record<string, unknown>;
type Emit = (event: string, payload: unknown) => void;

const OPEN_MS = 220;
const BANNER_MS = 250;
const PROMPT = '\x1b[38;5;75mpreview@morvane\x1b[0m:~$ ';

const CANNED: Record<string, string> = {
  whoami: 'preview',
  hostname: 'preview-host',
  pwd: '/home/preview',
  uptime: ' 10:42:07 up 12 days,  3:14,  1 user,  load average: 0.08, 0.12, 0.10',
  ls: 'app  backups  logs  notes.txt',
  date: new Date().toUTCString(),
};

export function terminalOps(emit: Emit, db: DemoDb): Record<string, (args: Args) => unknown> {
  const lines = new Map<string, string>();
  // What each session sent, as the core numbers it (characters stand for bytes here).
  const sent = new Map<string, string>();
  let next = 0;
  const out = (sessionId: string, data: string) => {
    const before = sent.get(sessionId) ?? '';
    sent.set(sessionId, before + data);
    emit('term://data', { sessionId, data, from: before.length, to: before.length + data.length });
  };

  return {
    open_terminal: async (args) => {
      await new Promise((r) => setTimeout(r, OPEN_MS));
      const server = db.servers.find((s) => s.id === args.serverId);
      const id = `term-${++next}`;
      lines.set(id, '');
      setTimeout(() => {
        if (!lines.has(id)) return;
        const name = server ? String(server.name) : 'server';
        out(id, `Connected to ${name} (browser preview — nothing runs on a server).\r\nLast login: ${new Date().toUTCString()} from 203.0.113.7\r\n${PROMPT}`);
      }, BANNER_MS);
      return id;
    },
    write_terminal: (args) => {
      const id = String(args.sessionId ?? '');
      if (!lines.has(id)) throw 'terminal session not found';
      let line = lines.get(id) ?? '';
      for (const ch of String(args.data ?? '')) {
        if (ch === '\r') {
          const command = line.trim();
          const answer = command === '' ? '' : (CANNED[command] ?? `${command}: command mocked in browser preview`);
          out(id, `\r\n${answer ? answer + '\r\n' : ''}${PROMPT}`);
          line = '';
        } else if (ch === '\x7f' || ch === '\b') {
          if (line.length > 0) {
            line = line.slice(0, -1);
            out(id, '\b \b');
          }
        } else if (ch >= ' ') {
          line += ch;
          out(id, ch);
        }
      }
      lines.set(id, line);
      return null;
    },
    resize_terminal: () => null,
    ack_terminal: () => null,
    resume_terminal: (args) => {
      const id = String(args.sessionId ?? '');
      const all = sent.get(id) ?? '';
      const from = Math.min(Number(args.from ?? 0), all.length);
      return { sessionId: id, data: all.slice(from), from, to: all.length };
    },
    close_terminal: (args) => {
      lines.delete(String(args.sessionId ?? ''));
      sent.delete(String(args.sessionId ?? ''));
      return null;
    },
    upload_to_cwd: (args) => {
      const id = String(args.sessionId ?? '');
      const name = String(args.fileName ?? 'file');
      const size = Array.isArray(args.bytes) ? args.bytes.length : 0;
      out(id, `\r\n[uploaded ${name}, ${size} bytes]\r\n${PROMPT}`);
      return `~/${name}`;
    },
  };
}
