// Reads the event stream off the page's main thread: the network reads and
// the parsing of a fast stream (a terminal printing megabytes) then cost the
// page only the hand-over of the finished events.
import { followEventStream } from './sse';

let started = false;
self.onmessage = (e: MessageEvent<{ url: string }>) => {
  if (started) return;
  started = true;
  void followEventStream((url, init) => fetch(url, init), e.data.url, (events) => self.postMessage(events));
};
