// The RDP window: the key and pointer mapping, and the trust dialogs against a stand-in core.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ConfirmProvider } from '../../components/Confirm';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore } from '../../test/fakeCore';
import { server } from './fixtures';
import { RdpWindow, canvasPoint, rdpScancode } from './RdpPane';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

describe('RDP keys and pointer', () => {
  it.each<[string, number]>([
    ['Escape', 1], ['Digit1', 2], ['Digit0', 11], ['KeyQ', 16], ['KeyP', 25], ['Enter', 28], ['KeyA', 30], ['KeyL', 38],
    ['KeyZ', 44], ['KeyM', 50], ['Space', 57], ['F1', 59], ['F10', 68], ['F11', 87], ['F12', 88], ['NumpadDecimal', 83],
    ['ArrowUp', 0xe000 + 72], ['NumpadEnter', 0xe000 + 28], ['MetaLeft', 0xe000 + 91], ['ContextMenu', 0xe000 + 93],
    ['IntlBackslash', 0], ['', 0],
  ])('%s is sent as %i', (code, want) => expect(rdpScancode(code)).toBe(want));

  it('maps a position over a scaled canvas to its pixels, clamped', () => {
    const box = { left: 100, top: 50, width: 640, height: 400 };
    expect(canvasPoint(100, 50, box, 1280, 800)).toEqual({ x: 0, y: 0 });
    expect(canvasPoint(420, 250, box, 1280, 800)).toEqual({ x: 640, y: 400 });
    expect(canvasPoint(2000, -10, box, 1280, 800)).toEqual({ x: 1279, y: 0 });
  });
});

const UNKNOWN = 'RDP connect 10.0.0.5:3389 failed: TLS upgrade: RDP certificate needs explicit trust for 10.0.0.5:3389 (SHA256:abc)';

function show(onClose = () => {}) {
  return render(
    <ConfirmProvider>
      <RdpWindow server={server({ name: 'desk', host: '10.0.0.5' })} onClose={onClose} />
    </ConfirmProvider>,
  );
}

describe('RDP trust', () => {
  it('asks to trust an unknown certificate, trusts it and opens again', async () => {
    let opens = 0;
    const fake = installFakeCore({
      open_rdp: () => {
        opens += 1;
        if (opens === 1) throw UNKNOWN;
        return 'rdp-1';
      },
      pending_rdp_certificates: () => [{ host: '10.0.0.5', port: 3389, fingerprint: 'SHA256:abc' }],
      trust_rdp_certificate: () => null,
      close_rdp: () => null,
    });
    show();
    expect(await screen.findByText('Verify the RDP server certificate')).toBeTruthy();
    expect(screen.getByText('Your credentials have not been sent. A changed certificate will be blocked.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Trust this certificate' }));
    await waitFor(() => expect(opens).toBe(2));
    expect(fake.calls.filter((c) => c.cmd === 'trust_rdp_certificate').map((c) => c.args)).toEqual([{ serverId: 'srv-1', fingerprint: 'SHA256:abc' }]);
    expect(screen.getByText('Connecting to RDP…')).toBeTruthy();
    cleanup();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'close_rdp' && c.args.sessionId === 'rdp-1')).toBe(true));
  });

  it('shows the refusal when the user declines, and leaves the request pending', async () => {
    const fake = installFakeCore({
      open_rdp: () => {
        throw UNKNOWN;
      },
      pending_rdp_certificates: () => [{ host: '10.0.0.5', port: 3389, fingerprint: 'SHA256:abc' }],
    });
    show();
    await screen.findByText('Verify the RDP server certificate');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(await screen.findByText('RDP: Server certificate was not trusted.')).toBeTruthy();
    expect(fake.calls.some((c) => c.cmd === 'trust_rdp_certificate')).toBe(false);
  });

  it('lets Escape cancel the trust dialog without closing the window, then close it', async () => {
    installFakeCore({
      open_rdp: () => {
        throw UNKNOWN;
      },
      pending_rdp_certificates: () => [{ host: '10.0.0.5', port: 3389, fingerprint: 'SHA256:abc' }],
    });
    let closed = 0;
    show(() => (closed += 1));
    await screen.findByText('Verify the RDP server certificate');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(await screen.findByText('RDP: Server certificate was not trusted.')).toBeTruthy();
    expect(closed).toBe(0);
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(closed).toBe(1);
  });

  it('offers to reset a changed certificate, with both fingerprints', async () => {
    let opens = 0;
    const fake = installFakeCore({
      open_rdp: () => {
        opens += 1;
        if (opens === 1) {
          fake.emit('rdp://trust-mismatch', { sessionId: 'rdp-x', host: '10.0.0.5', port: 3389, expectedFingerprint: 'SHA256:old', presentedFingerprint: 'SHA256:new' });
          throw 'RDP connect 10.0.0.5:3389 failed: TLS upgrade: RDP certificate fingerprint changed for 10.0.0.5:3389; expected SHA256:old, received SHA256:new. Connection refused.';
        }
        throw 'RDP connect 10.0.0.5:3389 failed: no answer';
      },
      reset_rdp_certificate: () => null,
    });
    show();
    expect(await screen.findByText('RDP certificate changed — connection blocked')).toBeTruthy();
    expect(screen.getByText('Previous: SHA256:old')).toBeTruthy();
    expect(screen.getByText('Presented: SHA256:new')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reset the previous pin' }));
    expect(await screen.findByText('RDP: RDP connect 10.0.0.5:3389 failed: no answer')).toBeTruthy();
    expect(fake.calls.filter((c) => c.cmd === 'reset_rdp_certificate').map((c) => c.args)).toEqual([{ serverId: 'srv-1', expectedFingerprint: 'SHA256:old' }]);
  });

  it('draws frames into a canvas sized by the size event', async () => {
    const fake = installFakeCore({ open_rdp: () => 'rdp-1', close_rdp: () => null });
    const { container } = show();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'open_rdp')).toBe(true));
    fake.emit('rdp://size', { sessionId: 'rdp-1', w: 2, h: 1 });
    const canvas = container.querySelector('canvas') as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([2, 1]);
    await waitFor(() => expect(screen.queryByText('Connecting to RDP…')).toBeNull());
  });

  it('refuses a desktop larger than a canvas can hold and leaves the canvas as it was', async () => {
    const fake = installFakeCore({ open_rdp: () => 'rdp-1', close_rdp: () => null });
    const { container } = show();
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === 'open_rdp')).toBe(true));
    const canvas = container.querySelector('canvas') as HTMLCanvasElement;
    const before = [canvas.width, canvas.height];
    fake.emit('rdp://size', { sessionId: 'rdp-1', w: 65535, h: 65535 });
    expect(
      await screen.findByText(
        'RDP: The RDP server announced a desktop of 65535 × 65535 pixels; at most 16384 pixels in either direction can be shown',
      ),
    ).toBeTruthy();
    expect([canvas.width, canvas.height]).toEqual(before);
  });
});
