// The sign-in gate: "Loading…" until the core has said who is signed in,
// then either the first screens or the window layout.
import { useCallback, useEffect, useState } from 'react';
import { Intro } from './account/Intro';
import { Login } from './account/Login';
import { Register } from './account/Register';
import { TeamLogin } from './account/TeamLogin';
import type { Screen, ScreenNav } from './account/Frame';
import { Layout } from './Layout';
import { completeSignIn, loadGrants, signOut, startSession } from './session';
import type { AuthState, ServerPermissions, User } from './types';

/** The screen shown while nobody is signed in. */
export function chooseScreen(chosen: Screen | null, authState: AuthState | null): Screen {
  const firstLaunch = authState !== null && authState.hasUsers === false;
  if (chosen === 'register' && !firstLaunch) return 'login';
  if (chosen) return chosen;
  return firstLaunch ? 'intro' : 'login';
}

export function App() {
  const [loading, setLoading] = useState(true);
  const [user, setUser] = useState<User | null>(null);
  const [grants, setGrants] = useState<ServerPermissions[]>([]);
  const [authState, setAuthState] = useState<AuthState | null>(null);
  const [startupError, setStartupError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<Screen | null>(null);
  // What a page that ended the session has to say on the sign-in screen.
  const [notice, setNotice] = useState<string | null>(null);

  const enter = useCallback(async (signedIn: User) => {
    setGrants(await loadGrants(signedIn));
    setUser(signedIn);
    setLoading(false);
  }, []);

  useEffect(() => {
    let alive = true;
    startSession().then(async (start) => {
      if (!alive) return;
      setAuthState(start.authState);
      setStartupError(start.startupError);
      if (start.user) await enter(start.user);
      else setLoading(false);
    });
    return () => {
      alive = false;
    };
  }, [enter]);

  // Signed in on a screen of this window (not a session resumed at load): the page's content takes the focus the form held.
  const [signedInHere, setSignedInHere] = useState(false);
  const onSignedIn = useCallback(
    async (signedIn: User, keep: boolean) => {
      await completeSignIn(signedIn, keep);
      setSignedInHere(true);
      setChosen(null);
      setNotice(null);
      await enter(signedIn);
    },
    [enter],
  );

  // `message`: a page ended the session (an import signs everybody out), and
  // says why on the sign-in screen; the core is then not asked to sign out,
  // so a quick sign-in on that screen cannot be undone by a late logout.
  const onSignOut = useCallback(async (message?: string) => {
    setUser(null);
    setGrants([]);
    setChosen(null);
    setStartupError(null);
    setNotice(message ?? null);
    setAuthState(await signOut(message === undefined));
  }, []);

  if (loading) return <div className="loading loading-full">Loading…</div>;

  if (user) return <Layout user={user} grants={grants} onUserChange={setUser} onSignOut={onSignOut} afterSignIn={signedInHere} />;

  const screen = chooseScreen(chosen, authState);
  const nav: ScreenNav = { current: screen, firstLaunch: authState !== null && authState.hasUsers === false, go: setChosen };
  switch (screen) {
    case 'intro':
      return <Intro nav={nav} />;
    case 'register':
      return <Register nav={nav} onSignedIn={onSignedIn} />;
    case 'team':
      return <TeamLogin nav={nav} onSignedIn={(u) => onSignedIn(u, true)} />;
    default:
      return <Login nav={nav} authState={authState} startupError={startupError} notice={notice} onSignedIn={onSignedIn} />;
  }
}
