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
    throw `ipc: the Morvane core did not answer (${err instanceof Error ? err.message : String(err)})`;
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
