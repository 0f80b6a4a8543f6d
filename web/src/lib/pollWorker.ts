// The worker that carries the page's polls in the browser shell (pollRoad.ts).
import { servePolls, type PollAnswer, type ToWorker } from './pollRoad';

const scope = globalThis as unknown as { postMessage(answers: PollAnswer[]): void; addEventListener(type: 'message', listener: (e: MessageEvent<ToWorker>) => void): void };
const serve = servePolls((url, init) => fetch(url, init), (answers) => scope.postMessage(answers));
scope.addEventListener('message', (e) => serve(e.data));
