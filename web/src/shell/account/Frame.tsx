// What every screen before sign-in stands on: the row of screen buttons, the
// product panel on the left, the screen's card on the right, the status band.
import type { ReactNode } from 'react';
import logo from '../../assets/logo.png';
import { StatusBand } from '../../components/StatusBand';
import { PRODUCT } from '../version';

export type Screen = 'intro' | 'login' | 'register' | 'team';

export interface ScreenNav {
  current: Screen;
  firstLaunch: boolean;
  go: (screen: Screen) => void;
}

export function ScreenButtons({ current, firstLaunch, go }: ScreenNav) {
  const buttons: [Screen, string][] = [
    ...(firstLaunch ? ([['register', 'Register']] as [Screen, string][]) : []),
    ['login', 'Login'],
    ['team', 'Team login'],
  ];
  return (
    <nav className="screen-buttons" aria-label="Account screens">
      {buttons.map(([screen, label]) => (
        <button key={screen} type="button" className={`screen-btn${current === screen ? ' active' : ''}`} aria-current={current === screen ? 'page' : undefined} onClick={() => go(screen)}>
          {label}
        </button>
      ))}
    </nav>
  );
}

export function ProductMark({ onBack }: { onBack?: () => void }) {
  const mark = (
    <>
      <img src={logo} alt="" width={34} height={34} />
      <span>{PRODUCT}</span>
    </>
  );
  return onBack ? (
    <button type="button" className="product-mark" title="Back to the overview" onClick={onBack}>
      {mark}
    </button>
  ) : (
    <div className="product-mark">{mark}</div>
  );
}

const POINTS: [string, string][] = [
  ['One window for every server', 'Reach your whole fleet over SSH, VNC and RDP — add a server, connect.'],
  ["Operate, don't babysit", 'Cloudflare DNS, scheduled commands, and OS patch management in one place.'],
  ['Secure by default', 'Pinned host keys, encrypted one-time support sessions, secrets in your OS keychain.'],
  ['Yours, on your machine', 'Local accounts and server operations; optional encrypted backups in your Drive.'],
];

export function AccountFrame({ nav, width, onBack, children }: { nav: ScreenNav; width: number; onBack?: () => void; children: ReactNode }) {
  return (
    <div className="account-screen">
      <ScreenButtons {...nav} />
      <div className="account-columns">
        <section className="account-panel">
          <ProductMark onBack={onBack} />
          <h1 className="account-headline">
            <span>Your servers,</span>
            <span>in one quorvel.</span>
          </h1>
          <p className="lead">A desktop control room for sysadmins — monitor, reach, and operate your whole fleet without a browser tab per box.</p>
          <ul className="points">
            {POINTS.map(([title, line]) => (
              <li key={title}>
                <strong>{title}</strong>
                <span>{line}</span>
              </li>
            ))}
          </ul>
          <p className="privacy">
            No detail of your infrastructure — addresses, keys or passwords — is sent to our service, and there is no channel for fleet data between installations through it. Local passwords stay on
            this machine. Optional Drive backups go encrypted to your own Google account; Apple sign-in and support requests use their own services.
          </p>
        </section>
        <section className="account-card" style={{ maxWidth: width }}>
          {children}
        </section>
      </div>
      <StatusBand />
    </div>
  );
}

export function ErrorBox({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <div className="error-box" role="alert">
      {text}
    </div>
  );
}
