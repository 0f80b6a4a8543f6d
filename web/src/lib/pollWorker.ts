// The worker that carries the page's polls in the browser shell (pollRoad.ts).
// Started as a shared worker where the browser has them (each tab that
// connects gets a road of its own, with its own token and kept answers), as a
// dedicated one where it does not.
import { servePolls, type PollAnswer, type ToWorker } from './pollRoad';

interface Port {
  postMessage(answers: PollAnswer[]): void;
  addEventListener(type: 'message', listener: (e: MessageEvent<ToWorker>) => void): void;
  addEventListener(type: 'close', listener: () => void): void;
  start?(): void;
}

function serveOn(port: Port): void {
  const serve = servePolls((url, init) => fetch(url, init), (answers) => port.postMessage(answers));
  port.addEventListener('message', (e) => serve(e.data));
  port.start?.();
}

const scope = globalThis as unknown as Port & { addEventListener(type: 'connect', listener: (e: MessageEvent) => void): void };
if ('onconnect' in globalThis) scope.addEventListener('connect', (e) => serveOn(e.ports[0] as unknown as Port));
else serveOn(scope);
