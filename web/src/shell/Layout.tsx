// The window after sign-in: side menu, top bar, the current page and the status band.
import { FloatingTerminals } from './FloatingTerminals';
import { Suspense, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import logo from '../assets/logo.png';
import { AboutDialog } from '../components/AboutDialog';
import { Boundary } from '../components/Boundary';
import { Bell } from './Bell';
import { initials } from '../components/format';
import * as Icons from '../components/icons';
import { useOverlay } from '../components/overlays';
import { Sparkline } from '../components/Sparkline';
import { StatusBand } from '../components/StatusBand';
import { ThemeSwitch } from '../components/ThemeSwitch';
import { invoke, transportKind } from '../lib/ipc';
import { useListing } from '../lib/listings';
import { useCoreQuery } from '../lib/query';
import { readMenuCollapsedDefault } from '../lib/settings';
import { canSee, pageTitle, resolvePage, visibleEntries, type NavEntry, type PageKey, type Viewer } from './nav';
import { PAGES, preloadPage, preloadWhenIdle } from './pages';
import { initialReadout, useReadouts, type Readout } from './readouts';
import { PRODUCT } from './version';
import { isAdmin as isAdminUser, type ServerPermissions, type User } from './types';

const ENTRY_ICONS: Partial<Record<PageKey, () => ReactNode>> = {
  servers: Icons.IconServers,
  auth: Icons.IconKey,
  cloudflare: Icons.IconCloud,
  integrations: Icons.IconPlug,
  scheduler: Icons.IconClock,
  logs: Icons.IconList,
  team: Icons.IconTeam,
  backup: Icons.IconArchive,
  files: Icons.IconFolder,
  support: Icons.IconSupport,
  organization: Icons.IconOrg,
  settings: Icons.IconSettings,
};

export interface LayoutProps {
  user: User;
  grants: readonly ServerPermissions[];
  onUserChange: (user: User) => void;
  onSignOut: (notice?: string) => void;
  /** Shown in place of a sign-in screen, whose form held the focus. */
  afterSignIn?: boolean;
}

export function Layout({ user, grants, onUserChange, onSignOut, afterSignIn = false }: LayoutProps) {
  const admin = isAdminUser(user);
  const desktop = transportKind() === 'desktop';
  const [page, setPage] = useState<{ key: string; focus?: unknown }>({ key: 'servers' });
  const [collapsed, setCollapsed] = useState(readMenuCollapsedDefault);
  const [menuOpen, setMenuOpen] = useState(false);
  const [about, setAbout] = useState(false);
  // Narrow (or zoomed to 200 %) the menu slides out of view: closed, it is out
  // of the Tab order and of the screen reader's reach too.
  const narrow = useNarrow();
  const menuHidden = narrow && !menuOpen;

  // Signed in: the sign-in form that held the focus is gone, so the page's content takes it.
  // A page opened already signed in starts at the top, where the first Tab finds the skip link.
  useEffect(() => {
    const a = document.activeElement;
    if (afterSignIn && (a === null || a === document.body)) document.getElementById('main-content')?.focus({ preventScroll: true });
    // Once, as the window replaces the sign-in screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The entry waits for the core's word in either shell: it alone knows
  // whether a native file manager can be hosted here.
  const fileManagerAnswer = useCoreQuery(['ft_supported'], () => invoke('ft_supported'), { enabled: admin, keepPrevious: false });
  const fileManager = admin && fileManagerAnswer.data === true;

  const ownsMembership = useOwnsMembership(user.id, admin);
  const viewer: Viewer = { isAdmin: admin, grants, fileManagerSupported: fileManager, ownsMembership };
  const readouts = useReadouts(`${user.id}:${user.role}`, admin, canSee('logs', viewer), ownsMembership);

  const current = resolvePage(page.key);
  const allowed = canSee(current, viewer) ? current : 'servers';
  const Page = PAGES[allowed];

  // Every page this user may open is fetched while the window idles, so a
  // first visit costs what a second does (the one shown is fetched by its display).
  const offered = [...visibleEntries(viewer, 'menu'), ...visibleEntries(viewer, 'account')].map((e) => e.key).join(' ');
  useEffect(() => preloadWhenIdle([...(offered.split(' ').filter(Boolean) as PageKey[]), 'profile']), [offered]);

  const navigate = useCallback((key: PageKey, focus?: unknown) => {
    setPage({ key, focus });
    setMenuOpen(false);
  }, []);
  // The page is drawn again only when what it is given changes: the menu's
  // readouts and the shell's own state change often, and a page can be long.
  const pageView = useMemo(
    () => (
      <Page user={user} isAdmin={admin} grants={grants} navigate={navigate} focus={page.focus} desktop={desktop} onSignedOut={onSignOut} />
    ),
    [Page, user, admin, grants, navigate, page.focus, desktop, onSignOut],
  );

  // The account button reads the account when it is made, and again on the
  // way in and out of the Profile page, which edits it.
  const onProfile = allowed === 'profile';
  const userChange = useRef(onUserChange);
  userChange.current = onUserChange;
  const account = useCoreQuery(['get_current_user'], () => invoke('get_current_user'));
  const { reload: reloadAccount } = account;
  const read = account.data;
  useEffect(() => {
    if (read) userChange.current(read);
  }, [read]);
  const shownProfile = useRef(onProfile);
  useEffect(() => {
    if (shownProfile.current === onProfile) return;
    shownProfile.current = onProfile;
    void reloadAccount({ background: true });
  }, [onProfile, reloadAccount]);

  return (
    <div className={`layout${collapsed ? ' menu-collapsed' : ''}${menuOpen ? ' menu-open' : ''}`}>
      <a className="skip-link" href="#main-content" onClick={skipToContent}>
        Skip to content
      </a>
      {menuOpen ? <div className="scrim" onClick={() => setMenuOpen(false)} /> : null}
      <aside className="side-menu" aria-label="Main menu" inert={menuHidden}>
        <div className="brand">
          <button type="button" className="brand-logo" aria-label="About Morvane" title="About Morvane" onClick={() => setAbout(true)}>
            <img src={logo} alt="" width={30} height={30} />
          </button>
          <span className="brand-name">{PRODUCT}</span>
          <button
            type="button"
            className="icon-btn collapse-btn"
            aria-label={collapsed ? 'Expand the menu' : 'Collapse the menu'}
            title={collapsed ? 'Expand the menu' : 'Collapse the menu'}
            onClick={() => setCollapsed(!collapsed)}
          >
            {collapsed ? <Icons.IconChevronRight /> : <Icons.IconChevronLeft />}
          </button>
        </div>
        <nav>
          <ul className="menu-entries">
            {visibleEntries(viewer, 'menu').map((entry) => (
              <MenuEntry key={entry.key} entry={entry} active={allowed === entry.key} collapsed={collapsed} readout={readouts[entry.key] ?? initialReadout(entry.key)} onSelect={() => navigate(entry.key)} />
            ))}
          </ul>
        </nav>
      </aside>
      <div className="main-col">
        <header className="top-bar">
          <button type="button" className="icon-btn menu-btn" aria-label="Menu" title="Menu" aria-expanded={narrow ? menuOpen : undefined} onClick={() => setMenuOpen(!menuOpen)}>
            <Icons.IconMenu />
          </button>
          <h1 className="page-name" tabIndex={-1}>{pageTitle(allowed)}</h1>
          <div className="top-actions">
            <AccountButton user={user} onProfile={() => navigate('profile')} onSignOut={onSignOut} />
            {admin ? <Bell /> : null}
            <ThemeSwitch />
            {admin ? (
              <div className="account-sections" role="group" aria-label="Account sections">
                {visibleEntries(viewer, 'account').map((entry) => {
                  const Icon = ENTRY_ICONS[entry.key]!;
                  return (
                    <button key={entry.key} type="button" className="icon-btn" aria-label={entry.label} title={entry.label} aria-pressed={allowed === entry.key} onPointerEnter={() => preloadPage(entry.key)} onFocus={() => preloadPage(entry.key)} onClick={() => navigate(entry.key)}>
                      <Icon />
                    </button>
                  );
                })}
              </div>
            ) : null}
          </div>
        </header>
        <main className="main-area" id="main-content" tabIndex={-1}>
          <Boundary resetKey={allowed}>
            <Suspense fallback={<div className="loading">Loading…</div>}>
              {pageView}
            </Suspense>
          </Boundary>
        </main>
        <StatusBand />
      </div>
      <FloatingTerminals />
      {about ? <AboutDialog onClose={() => setAbout(false)} /> : null}
    </div>
  );
}

const NARROW = '(max-width: 900px)';

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof window.matchMedia === 'function' && window.matchMedia(NARROW).matches);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(NARROW);
    const change = () => setNarrow(query.matches);
    query.addEventListener('change', change);
    change();
    return () => query.removeEventListener('change', change);
  }, []);
  return narrow;
}

/** The skip link moves focus, not only the scroll: the next Tab goes on from the page's content. */
function skipToContent(e: MouseEvent<HTMLAnchorElement>) {
  const main = document.getElementById('main-content');
  if (!main) return;
  e.preventDefault();
  main.focus();
}

/**
 * Whether a member account owns this installation's membership: read at once
 * and again after any change through the core (a join, a leave, an import).
 */
function useOwnsMembership(userId: string, admin: boolean): boolean {
  const member = useListing('member_status', { enabled: !admin });
  const m = member.data;
  // A membership the host revoked stays the owner's to read about on the Team page.
  return !admin && !!m && ((typeof m.host === 'string' && m.host !== '') || !!m.revokedHost) && m.ownerUserId === userId;
}

function MenuEntry({ entry, active, collapsed, readout, onSelect }: { entry: NavEntry; active: boolean; collapsed: boolean; readout: Readout; onSelect: () => void }) {
  const Icon = ENTRY_ICONS[entry.key]!;
  return (
    <li>
      <button type="button" className={`menu-entry${active ? ' active' : ''}`} aria-current={active ? 'page' : undefined} title={collapsed ? entry.label : undefined} onPointerEnter={() => preloadPage(entry.key)} onFocus={() => preloadPage(entry.key)} onClick={onSelect} data-key={entry.key}>
        <span className="menu-icon">
          <Icon />
        </span>
        <span className="menu-text">
          <span className="menu-label-row">
            <span className="menu-label">{entry.label}</span>
            {readout.value !== undefined ? <span className={`menu-value${readout.tone ? ` tone-${readout.tone}` : ''}`}>{readout.value}</span> : null}
          </span>
          <span className={`menu-status${readout.tone ? ` tone-${readout.tone}` : ''}`}>{readout.status}</span>
          {readout.history ? <Sparkline values={readout.history} /> : null}
        </span>
      </button>
    </li>
  );
}

function AccountButton({ user, onProfile, onSignOut }: { user: User | null; onProfile: () => void; onSignOut: () => void }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useOverlay(open);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    // Escape gives the focus back to the button that opened the menu.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      setOpen(false);
      if (box.current?.contains(document.activeElement)) box.current.querySelector<HTMLButtonElement>('.account-btn')?.focus();
    };
    document.addEventListener('pointerdown', onPress);
    document.addEventListener('keydown', onKey);
    // An opened menu holds the focus on its first entry, as its role promises.
    box.current?.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
    return () => {
      document.removeEventListener('pointerdown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const onMenuKey = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    const items = [...(box.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.key === 'ArrowDown' ? at + 1 : e.key === 'ArrowUp' ? at - 1 + items.length : e.key === 'Home' ? 0 : e.key === 'End' ? items.length - 1 : null;
    if (next === null || items.length === 0) return;
    e.preventDefault();
    items[next % items.length].focus();
  };

  const name = user?.displayName || user?.username || '';
  const shown = user ? initials(user.displayName, user.username) : '?';
  return (
    <div className="account" ref={box}>
      {/* The name holds the initials it shows, so the button answers to what is written on it. */}
      <button type="button" className="account-btn" aria-haspopup="menu" aria-expanded={open} aria-label={`Account ${shown}`} title="Account" onClick={() => setOpen(!open)}>
        {shown}
      </button>
      {open ? (
        <div className="account-menu" role="menu" tabIndex={-1} onKeyDown={onMenuKey}>
          {name ? <div className="account-who">{name}</div> : null}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onProfile();
            }}
          >
            Profile
          </button>
          <hr />
          <button
            type="button"
            role="menuitem"
            className="menu-danger"
            onClick={() => {
              setOpen(false);
              onSignOut();
            }}
          >
            Sign out
          </button>
        </div>
      ) : null}
    </div>
  );
}
