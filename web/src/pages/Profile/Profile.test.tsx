// The Profile and Organization pages against a stand-in core.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ToastProvider } from '../../components/Toasts';
import { resetTransportForTests } from '../../lib/ipc';
import { installFakeCore, type FakeHandler } from '../../test/fakeCore';
import Organization from '../Organization/Organization';
import Profile, { checkPasswordChange } from './Profile';

afterEach(() => {
  cleanup();
  resetTransportForTests();
});

function show(page: 'profile' | 'org', core: Record<string, FakeHandler>) {
  const fake = installFakeCore(core);
  render(<ToastProvider>{page === 'profile' ? <Profile /> : <Organization />}</ToastProvider>);
  return fake;
}

const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('profile page', () => {
  const alex = { id: 'user-1', username: 'alex', role: 'admin', addedAt: '2026-02-03T10:00:00Z', displayName: 'Alex van der Berg', email: 'alex@example.com' };

  it.each([
    ['', 'x', 'x', 'Current and new password are required.'],
    ['old', '', '', 'Current and new password are required.'],
    ['old', 'new-password', 'new-passw0rd', 'New passwords do not match.'],
    ['old', 'short', 'short', null],
  ])('password check %j %j %j', (current, next, confirm, result) => expect(checkPasswordChange(current, next, confirm)).toBe(result));

  it('shows "No user yet" when nobody is signed in, and a failure in a red box', async () => {
    show('profile', { get_current_user: () => null });
    expect(screen.getByText('Loading…')).toBeTruthy();
    expect(await screen.findByText('No user yet')).toBeTruthy();
    cleanup();
    show('profile', {});
    expect((await screen.findByRole('alert')).textContent).toBe('get_current_user is not available in this build yet');
  });

  it('saves trimmed values only while something differs from the stored account', async () => {
    let stored = { ...alex };
    const fake = show('profile', {
      get_current_user: () => stored,
      update_user_profile: ({ patch }) => (stored = { ...stored, ...(patch as object) }),
    });
    await screen.findByText('alex');
    expect(screen.getByText('AB')).toBeTruthy();
    expect(screen.getByText('Admin').className).toContain('hi');
    expect(button('Save changes').disabled).toBe(true);
    type('Display name', 'Alex');
    expect(button('Save changes').disabled).toBe(false);
    type('Display name', 'Alex van der Berg');
    expect(button('Save changes').disabled).toBe(true);

    type('Display name', '  Alex Berg  ');
    fireEvent.click(button('Save changes'));
    expect(await screen.findByText('Profile updated.')).toBeTruthy();
    expect(fake.calls.find((c) => c.cmd === 'update_user_profile')!.args).toEqual({ id: 'user-1', patch: { displayName: 'Alex Berg', email: 'alex@example.com' } });
    expect(fake.calls.filter((c) => c.cmd === 'get_current_user')).toHaveLength(2);
    expect(value('Display name')).toBe('  Alex Berg  ');
  });

  it('changes the password: checks first, the core’s refusal in the red box, fields emptied on success', async () => {
    const fake = show('profile', {
      get_current_user: () => alex,
      change_user_password: ({ oldPassword }) => {
        if (oldPassword !== 'right') throw 'current password is incorrect';
        return null;
      },
    });
    await screen.findByText('alex');
    const card = screen.getByText('Change password', { selector: 'h2' }).closest('.card') as HTMLElement;
    type('Current password', 'wrong');
    type('New password', 'new-password');
    type('Confirm new password', 'other');
    fireEvent.click(within(card).getByRole('button', { name: 'Change password' }));
    expect(within(card).getByRole('alert').textContent).toBe('New passwords do not match.');
    expect(fake.calls.map((c) => c.cmd)).not.toContain('change_user_password');

    type('Confirm new password', 'new-password');
    fireEvent.click(within(card).getByRole('button', { name: 'Change password' }));
    expect((await within(card).findByRole('alert')).textContent).toBe('current password is incorrect');
    expect([value('Current password'), value('New password')]).toEqual(['wrong', 'new-password']);

    type('Current password', 'right');
    fireEvent.click(within(card).getByRole('button', { name: 'Change password' }));
    expect(await screen.findByText('Password changed.')).toBeTruthy();
    expect([value('Current password'), value('New password'), value('Confirm new password')]).toEqual(['', '', '']);
    expect(fake.calls.filter((c) => c.cmd === 'change_user_password').at(-1)!.args).toEqual({ id: 'user-1', oldPassword: 'right', newPassword: 'new-password' });
  });
});

describe('organization page', () => {
  const acme = { name: 'Acme Ops', contactEmail: 'ops@acme.test', website: '', phone: '', address: '', addedAt: '2026-01-01T00:00:00+00:00' };

  it('saves trimmed fields, an empty name too, and is unchanged again afterwards', async () => {
    let stored = { ...acme };
    const fake = show('org', { get_org_profile: () => stored, update_org_profile: ({ patch }) => (stored = { ...stored, ...(patch as object) }) });
    expect(screen.getByText('Loading…')).toBeTruthy();
    await screen.findByDisplayValue('Acme Ops');
    expect(button('Save changes').disabled).toBe(true);

    type('Organization name', '  Acme Ops EU  ');
    fireEvent.click(button('Save changes'));
    expect(await screen.findByText('Organization profile saved.')).toBeTruthy();
    expect(value('Organization name')).toBe('Acme Ops EU');
    expect(button('Save changes').disabled).toBe(true);

    type('Organization name', '');
    fireEvent.click(button('Save changes'));
    await screen.findAllByText('Organization profile saved.');
    expect(fake.calls.filter((c) => c.cmd === 'update_org_profile').map((c) => (c.args.patch as { name: string }).name)).toEqual(['Acme Ops EU', '']);
    expect(stored.name).toBe('');
  });

  it('a failed save is a toast and keeps what was typed; a failed load shows no form', async () => {
    show('org', { get_org_profile: () => acme, update_org_profile: () => { throw 'The store file could not be written; writes are blocked.'; } });
    await screen.findByDisplayValue('Acme Ops');
    type('Phone', '+1 555 0134');
    fireEvent.click(button('Save changes'));
    expect((await screen.findByRole('alert')).textContent).toBe('The store file could not be written; writes are blocked.');
    expect(value('Phone')).toBe('+1 555 0134');
    cleanup();
    show('org', { get_org_profile: () => { throw 'administrator permission required'; } });
    expect((await screen.findByRole('alert')).textContent).toBe('administrator permission required');
    expect(screen.queryByLabelText('Organization name')).toBeNull();
  });
});
