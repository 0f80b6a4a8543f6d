// The worker that reads the browser shell's event stream for the page
// (ipc.ts): the reading, the framing and the JSON of a fast stream (a
// terminal printing megabytes) then cost the page's thread nothing, and the
// page gets the events of each read in one message.
import { followEventStream, toStreamEvent, type StreamEvent } from './sse';

export type ToEventsWorker = { url: string };

const scope = globalThis as unknown as { postMessage(events: StreamEvent[]): void; addEventListener(type: 'message', listener: (e: MessageEvent<ToEventsWorker>) => void): void };
let following = false;
scope.addEventListener('message', (e) => {
  if (following || typeof e.data?.url !== 'string') return;
  following = true;
  void followEventStream(
    (url, init) => fetch(url, init),
    e.data.url,
    (messages) => scope.postMessage(messages.map(toStreamEvent)),
  );
});
