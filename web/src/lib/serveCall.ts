// One call over the browser shell's command road: POST /ipc/<command> with
// the token, and the answer read as the core gives it. The page's transport
// and the worker that carries its polls make their calls here, so both say
// the same things.

export type CallResult = { ok: true; value: unknown } | { ok: false; error: unknown };

/** The call's answer as it came, or why there is none (the rejection to give). */
export async function postCall(fetch: (url: string, init: RequestInit) => Promise<Response>, token: string, cmd: string, args: unknown): Promise<{ status: number; text: string }> {
  let response: Response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
  } catch (err) {
    throw unreached(err);
  }
  return { status: response.status, text: await response.text() };
}

/** What an answer means: its value, or the core's sentence (or ours, when the answer is none of the core's). */
export function readAnswer(cmd: string, status: number, text: string): CallResult {
  let body: unknown;
  let parsed = true;
  try {
    body = text === '' ? null : JSON.parse(text);
  } catch {
    parsed = false;
  }
  if (status === 200 && parsed) return { ok: true, value: body };
  // 400 carries the core's sentence as a JSON string: handed on untouched.
  if (status === 400 && parsed) return { ok: false, error: body };
  if (parsed && typeof body === 'string' && body !== '') return { ok: false, error: body };
  return { ok: false, error: `ipc: ${cmd} failed with HTTP status ${status}` };
}

/** What a call or batch that got no answer fails with. */
export function unreached(err: unknown): string {
  return `ipc: the Morvane core did not answer (${err instanceof Error ? err.message : String(err)})`;
}

/** A call of a batch, as the browser shell reads it. */
export interface BatchCall {
  id: number;
  cmd: string;
  args: unknown;
}

// The head of each answer line, before the answer's own text and the closing brace.
const LINE_HEAD = /^\{"id":(\d+),"ok":(true|false),"(?:value|error)":/;

/**
 * Several calls in one request: POST /ipc with their list; the core answers
 * one line per call as each finishes. `each` gets every answer as it comes,
 * with the status and text its own request would have had, so it reads the
 * same. When the request itself is refused, its status and text are returned
 * (what each call's own request would have got); when the core cannot be
 * reached, or the answers stop coming, it rejects as `postCall` does.
 */
export async function postBatch(
  fetch: (url: string, init: RequestInit) => Promise<Response>,
  token: string,
  calls: readonly BatchCall[],
  each: (id: number, status: number, text: string) => void,
): Promise<{ status: number; text: string } | null> {
  let response: Response;
  try {
    response = await fetch('/ipc', {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(calls.map(({ id, cmd, args }) => ({ id, cmd, args: args ?? {} }))),
    });
  } catch (err) {
    throw unreached(err);
  }
  if (response.status !== 200) return { status: response.status, text: await response.text() };
  const line = (text: string) => {
    const head = LINE_HEAD.exec(text);
    if (head && text.endsWith('}')) each(Number(head[1]), head[2] === 'true' ? 200 : 400, text.slice(head[0].length, -1));
  };
  try {
    if (!response.body) {
      for (const l of (await response.text()).split('\n')) line(l);
      return null;
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    // A line may come in several pieces, and a piece end inside a character.
    let rest = '';
    for (;;) {
      const { done, value } = await reader.read();
      rest += done ? decoder.decode() : decoder.decode(value, { stream: true });
      let start = 0;
      for (let end = rest.indexOf('\n'); end >= 0; end = rest.indexOf('\n', start)) {
        line(rest.slice(start, end));
        start = end + 1;
      }
      rest = rest.slice(start);
      if (done) break;
    }
    if (rest !== '') line(rest);
  } catch (err) {
    throw unreached(err);
  }
  return null;
}
