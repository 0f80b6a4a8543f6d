import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { User } from '../generated/commands';
import { resetTransportForTests } from '../lib/ipc';
import { installFakeCore, type FakeHandler } from '../test/fakeCore';
import { registerFloatingWindow } from './floating';
import { completeSignIn, loadGrants, signOut, startSession } from './session';

const admin: User = { id: 'user-1', username: 'admin', role: 'admin', addedAt: '', displayName: '', email: '' };
const member: User = { id: 'user-2', username: 'dana', role: 'member', addedAt: '', displayName: '', email: '' };
const refuse = (sentence: string) => () => {
  throw sentence;
};

beforeEach(() => localStorage.clear());
afterEach(() => resetTransportForTests());

describe('start-up', () => {
  it.each<{ name: string; remembered: boolean; core: Record<string, FakeHandler>; user: unknown; error: string | null; sessionKey: string | null; calls: string[] }>([
    {
      name: 'a user the core already has signed in',
      remembered: true,
      core: { auth_state: () => ({ hasUsers: true, currentUser: admin }) },
      user: admin,
      error: null,
      sessionKey: '1',
      calls: ['auth_state'],
    },
    {
      name: 'a remembered session that resumes',
      remembered: true,
      core: { auth_state: () => ({ hasUsers: true, currentUser: null }), resume_session: () => member },
      user: member,
      error: null,
      sessionKey: '1',
      calls: ['auth_state', 'resume_session'],
    },
    {
      name: 'a remembered session whose user was deleted',
      remembered: true,
      core: { auth_state: () => ({ hasUsers: true, currentUser: null }), resume_session: () => null },
      user: null,
      error: null,
      sessionKey: null,
      calls: ['auth_state', 'resume_session'],
    },
    {
      name: 'a remembered session the core cannot read',
      remembered: true,
      core: { auth_state: () => ({ hasUsers: true, currentUser: null }), resume_session: refuse('credential store is locked') },
      user: null,
      error: null,
      sessionKey: null,
      calls: ['auth_state', 'resume_session'],
    },
    {
      name: 'nothing remembered',
      remembered: false,
      core: { auth_state: () => ({ hasUsers: false, currentUser: null }) },
      user: null,
      error: null,
      sessionKey: null,
      calls: ['auth_state'],
    },
    {
      name: 'an auth state the core refuses, kept unchanged as the start-up error',
      remembered: false,
      core: {},
      user: null,
      error: 'auth_state is not available in this build yet',
      sessionKey: null,
      calls: ['auth_state'],
    },
  ])('$name', async ({ remembered, core, user, error, sessionKey, calls }) => {
    if (remembered) localStorage.setItem('mv.session', '1');
    const fake = installFakeCore(core);
    const start = await startSession();
    expect(start.user).toEqual(user);
    expect(start.startupError).toBe(error);
    expect(localStorage.getItem('mv.session')).toBe(sessionKey);
    expect(fake.calls.map((c) => c.cmd)).toEqual(calls);
  });
});

describe('completing a sign-in', () => {
  it.each([
    { keep: true, remember: () => null, key: '1', asked: true },
    { keep: true, remember: refuse('sign in to continue'), key: null, asked: true },
    { keep: false, remember: () => null, key: null, asked: false },
  ])('keep=$keep with remember answering → mv.session $key', async ({ keep, remember, key, asked }) => {
    localStorage.setItem('mv.session', 'stale');
    const fake = installFakeCore({ remember_session: remember });
    await expect(completeSignIn(admin, keep)).resolves.toBe(admin);
    expect(localStorage.getItem('mv.session')).toBe(key);
    expect(fake.calls.some((c) => c.cmd === 'remember_session')).toBe(asked);
  });

  it.each<{ name: string; user: typeof admin; core: Record<string, FakeHandler>; grants: unknown[]; asked: boolean }>([
    { name: 'an administrator needs no grants', user: admin, core: {}, grants: [], asked: false },
    { name: 'a member gets the grants', user: member, core: { get_my_permissions: () => [{ serverId: 's1', features: ['logs'], writable: false }] }, grants: [{ serverId: 's1', features: ['logs'], writable: false }], asked: true },
    { name: 'a member whose grants cannot be read has none', user: member, core: {}, grants: [], asked: true },
  ])('$name', async ({ user, core, grants, asked }) => {
    const fake = installFakeCore(core);
    expect(await loadGrants(user)).toEqual(grants);
    expect(fake.calls.length > 0).toBe(asked);
  });
});

describe('signing out', () => {
  it('closes floating windows, ignores a failing logout, forgets the session and reads the auth state again', async () => {
    localStorage.setItem('mv.session', '1');
    const closed: string[] = [];
    registerFloatingWindow(() => closed.push('term-1'));
    const fake = installFakeCore({ logout: refuse('logout failed'), auth_state: () => ({ hasUsers: true, currentUser: null }) });
    await expect(signOut()).resolves.toEqual({ hasUsers: true, currentUser: null });
    expect(closed).toEqual(['term-1']);
    expect(localStorage.getItem('mv.session')).toBeNull();
    expect(fake.calls.map((c) => c.cmd)).toEqual(['logout', 'auth_state']);
  });
});
