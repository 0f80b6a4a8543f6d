// @vitest-environment node
import { orderedWrites } from './orderedWrites';

// Lets every settled call's continuation run.
const drain = () => new Promise((r) => setTimeout(r, 0));

function deferredSends() {
  const calls: { data: string; settle: (ok: boolean) => void }[] = [];
  const send = (data: string) => new Promise<void>((resolve, reject) => calls.push({ data, settle: (ok) => (ok ? resolve() : reject(new Error('channel closed'))) }));
  return { calls, send };
}

describe('ordered writes', () => {
  it('holds what comes while a call is on its way and sends it next, in order', async () => {
    const { calls, send } = deferredSends();
    const write = orderedWrites(send);
    write('e');
    write('x');
    write('it');
    expect(calls.map((c) => c.data)).toEqual(['e']);
    calls[0].settle(true);
    await drain();
    expect(calls.map((c) => c.data)).toEqual(['e', 'xit']);
    write('\r');
    expect(calls.map((c) => c.data)).toEqual(['e', 'xit']);
    calls[1].settle(true);
    await drain();
    expect(calls.map((c) => c.data)).toEqual(['e', 'xit', '\r']);
  });

  it('reports a failed call once, drops what it held and sends later text anew', async () => {
    const { calls, send } = deferredSends();
    const errors: unknown[] = [];
    const write = orderedWrites(send, (e) => errors.push(e));
    write('a');
    write('b');
    calls[0].settle(false);
    await drain();
    expect(errors).toHaveLength(1);
    expect(calls.map((c) => c.data)).toEqual(['a']);
    write('c');
    expect(calls.map((c) => c.data)).toEqual(['a', 'c']);
  });
});
