// The VNC window: the key and pointer mapping, and the desktop against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore } from '../../test/fakeCore';
import { VncWindow, mapToCanvas, vncButtons, vncKeysym, wheelMasks } from './VncPane';

afterEach(() => {
  cleanup();
  resetTransportForTests();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('VNC input mapping', () => {
  it.each([
    ['Enter', 65293], ['Backspace', 65288], ['Tab', 65289], ['Escape', 65307], ['Delete', 65535],
    ['ArrowLeft', 65361], ['ArrowUp', 65362], ['ArrowRight', 65363], ['ArrowDown', 65364],
    ['Home', 65360], ['End', 65367], ['PageUp', 65365], ['PageDown', 65366],
    ['Shift', 65505], ['Control', 65507], ['Alt', 65513], ['Meta', 65511], ['CapsLock', 65509],
    ['F1', 65470], ['F12', 65481], ['a', 97], ['é', 233], [' ', 32],
    ['Dead', 0], ['PrintScreen', 0], ['F13', 0],
  ])('key %s gives keysym %i', (key, sym) => {
    expect(vncKeysym(key)).toBe(sym);
  });

  it.each([
    [0, 0], [1, 1], [4, 2], [2, 4], [7, 7], [8, 0], [16 | 1, 1],
  ])('browser buttons %i give the RFB mask %i', (browser, mask) => {
    expect(vncButtons(browser)).toBe(mask);
  });

  it('a wheel notch up sends 8 then 0, anything else 16 then 0', () => {
    expect(wheelMasks(-3)).toEqual([8, 0]);
    expect(wheelMasks(3)).toEqual([16, 0]);
    expect(wheelMasks(0)).toEqual([16, 0]);
  });

  it('positions map onto canvas pixels and stay inside it', () => {
    expect(mapToCanvas(150, 100, 200, 800)).toBe(200);
    expect(mapToCanvas(50, 100, 200, 800)).toBe(0);
    expect(mapToCanvas(400, 100, 200, 800)).toBe(799);
  });
});

function show(onClose = () => {}) {
  return render(<VncWindow serverId="srv-1" serverName="desk" onClose={onClose} />);
}

const opened = async (fake: ReturnType<typeof installFakeCore>) =>
  waitFor(() => expect(fake.calls.some((c) => c.cmd === 'open_vnc')).toBe(true));

// The document draws nothing: a context that records what is put, and an
// ImageData that refuses a wrong length as a browser's does.
function recordDrawing() {
  const puts: { bytes: number[]; x: number; y: number }[] = [];
  const ctx = {
    putImageData: (img: { data: Uint8ClampedArray }, x: number, y: number) => puts.push({ bytes: Array.from(img.data), x, y }),
    drawImage: () => {},
  };
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
  vi.stubGlobal(
    'ImageData',
    class {
      constructor(
        public data: Uint8ClampedArray,
        public width: number,
        public height: number,
      ) {
        if (data.length !== width * height * 4) throw new RangeError('The input data length is not equal to (4 * width * height).');
      }
    },
  );
  return puts;
}

describe('VNC desktop', () => {
  it('draws frames into a canvas sized by the size event', async () => {
    const fake = installFakeCore({ open_vnc: () => 'vnc-1', close_vnc: () => null });
    const { container } = show();
    await opened(fake);
    expect(screen.getByText('Connecting to VNC…')).toBeTruthy();
    fake.emit('vnc://size', { sessionId: 'vnc-1', w: 2, h: 1 });
    const canvas = container.querySelector('canvas') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([2, 1]);
    await waitFor(() => expect(screen.queryByText('Connecting to VNC…')).toBeNull());
  });

  it('refuses a desktop larger than a canvas can hold and leaves the canvas as it was', async () => {
    const fake = installFakeCore({ open_vnc: () => 'vnc-1', close_vnc: () => null });
    const { container } = show();
    await opened(fake);
    const canvas = container.querySelector('canvas') as HTMLCanvasElement;
    const before = [canvas.width, canvas.height];
    fake.emit('vnc://size', { sessionId: 'vnc-1', w: 65535, h: 65535 });
    expect(
      await screen.findByText(
        'VNC: The VNC server announced a desktop of 65535 × 65535 pixels; at most 16384 pixels in either direction can be shown',
      ),
    ).toBeTruthy();
    expect([canvas.width, canvas.height]).toEqual(before);
  });

  it('drops a frame that is not w·h·4 bytes and draws the next, opaque', async () => {
    const puts = recordDrawing();
    const fake = installFakeCore({ open_vnc: () => 'vnc-1', close_vnc: () => null });
    show();
    await opened(fake);
    fake.emit('vnc://size', { sessionId: 'vnc-1', w: 4, h: 1 });
    fake.emit('vnc://frame', { sessionId: 'vnc-1', x: 0, y: 0, w: 2, h: 1, data: btoa('\x01\x02\x03\x00\x04\x05\x06') });
    fake.emit('vnc://frame', { sessionId: 'vnc-1', x: 0, y: 0, w: 2, h: 1, data: btoa('\x01\x02\x03\x00\x04\x05\x06\x00\x07\x08\x09\x00') });
    fake.emit('vnc://frame', { sessionId: 'vnc-1', x: 3, y: 0, w: 1, h: 1, data: btoa('\x09\x08\x07\x00') });
    await waitFor(() => expect(puts).toHaveLength(1));
    expect(puts).toEqual([{ bytes: [9, 8, 7, 255], x: 3, y: 0 }]);
    expect(screen.queryByText(/^VNC:/)).toBeNull();
  });

  it("shows the core's sentence when the session does not open", async () => {
    installFakeCore({
      open_vnc: () => {
        throw 'VNC connect 10.0.0.5:5900 failed: no answer';
      },
    });
    show();
    expect(await screen.findByText('VNC: VNC connect 10.0.0.5:5900 failed: no answer')).toBeTruthy();
  });

  it('lets Escape leave full screen, then close the window, and closes the session', async () => {
    const fake = installFakeCore({ open_vnc: () => 'vnc-1', close_vnc: () => null });
    let closed = 0;
    show(() => (closed += 1));
    await opened(fake);
    fireEvent.click(screen.getByRole('button', { name: 'Full screen' }));
    expect(screen.getByRole('button', { name: 'Exit' })).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.getByRole('button', { name: 'Full screen' })).toBeTruthy();
    expect(closed).toBe(0);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toBe(1);
    cleanup();
    await waitFor(() => expect(fake.calls.filter((c) => c.cmd === 'close_vnc').length).toBeGreaterThan(0));
    expect(fake.calls.filter((c) => c.cmd === 'close_vnc').every((c) => c.args.sessionId === 'vnc-1')).toBe(true);
  });
});
