import logo from '../../assets/logo.png';
import { StatusBand } from '../../components/StatusBand';
import { PRODUCT } from '../version';
import { ScreenButtons, type ScreenNav } from './Frame';

const FEATURES: { title: string; text: string; tags: string[] }[] = [
  {
    title: 'Every server in one window',
    text: 'Add a server and reach it over SSH, VNC or RDP, with live CPU, memory and disk on the card. No browser tab per box.',
    tags: ['SSH', 'VNC', 'RDP', 'Live metrics'],
  },
  {
    title: 'Proxmox, without a guest credential',
    text: 'Point the app at your Proxmox hosts and every guest lands in the grid with metrics served by the hypervisor itself — many named clusters side by side.',
    tags: ['Multi-PVE', 'Auto tags', 'Hypervisor info'],
  },
  {
    title: 'Cloudflare DNS and edge',
    text: 'Browse zones, edit records, flip SSL modes and run batch operations across many domains at once, without leaving the app.',
    tags: ['Zones', 'DNS records', 'SSL / WAF'],
  },
  {
    title: 'Schedule the routine, patch on your terms',
    text: 'Run commands and Cloudflare changes on a schedule, and scan every server for pending OS updates — with a badge on the card the moment they land.',
    tags: ['Scheduler', 'Patch scan', 'apt · dnf · winget'],
  },
  {
    title: 'A team server that is your machine',
    text: 'This installation can serve your colleagues: you open their accounts and decide which servers each one reaches, their app sets itself up over an encrypted link, and their logs come back to you.',
    tags: ['Local accounts', 'Per-user access', 'Merged logs'],
  },
  {
    title: 'Secure by default',
    text: 'Host keys pinned on first sight, secrets in the OS keychain, one-time support sessions that expire, and an audit log of what was run where.',
    tags: ['Keychain', 'Pinned hosts', 'Audit log'],
  },
];

export function Intro({ nav }: { nav: ScreenNav }) {
  return (
    <div className="intro-screen">
      <ScreenButtons {...nav} current="intro" />
      <div className="intro">
        <div className="product-mark">
          <img src={logo} alt="" width={44} height={44} />
          <span>{PRODUCT}</span>
        </div>
        <div className="eyebrow">The quorvel</div>
        <h1 className="intro-headline">
          <span>Your whole fleet,</span>
          <span>in one window.</span>
        </h1>
        <p className="lead">A desktop control room for sysadmins. Servers, hypervisors, DNS, schedules and patches in one place — running on your machine, not in somebody’s cloud.</p>
        <div className="intro-actions">
          {nav.firstLaunch ? (
            <button type="button" className="btn btn-primary" onClick={() => nav.go('register')}>
              Register this machine
            </button>
          ) : null}
          <button type="button" className="btn" onClick={() => nav.go('login')}>
            Login
          </button>
          <button type="button" className="btn" onClick={() => nav.go('team')}>
            Team login
          </button>
        </div>
        <p className="small">
          Joining a team a colleague already runs? Use <strong>Team login</strong> — they made your account. Already using Morvane on another device? Share an encrypted backup or team file directly.
        </p>
        <div className="feature-grid">
          {FEATURES.map((f) => (
            <article key={f.title} className="feature">
              <h3>{f.title}</h3>
              <p>{f.text}</p>
              <div className="tags">
                {f.tags.map((t) => (
                  <span key={t} className="tag">
                    {t}
                  </span>
                ))}
              </div>
            </article>
          ))}
        </div>
        <p className="note">
          No sensitive detail about your infrastructure — IP addresses, keys or passwords — is ever sent to our cloud, and there is no cloud channel between installations of this app. Only the
          identifying details you enter when you register reach our servers. When an administrator grants a teammate access to a server, the credential travels from that administrator’s machine to
          theirs, encrypted end to end; it never passes through us.
        </p>
      </div>
      <StatusBand />
    </div>
  );
}
