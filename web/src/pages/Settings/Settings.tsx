import { useEffect, useState } from 'react';
import { IconCheck } from '../../components/icons';
import { radioGroupKeys } from '../../components/radioGroup';
import { Card, Notice, Switch } from '../../components/ui';
import { TabPanel, WorkspaceTabs, type WorkspaceTab } from '../../components/WorkspaceTabs';
import { useFonts, useLabs, useTheme } from '../../lib/hooks';
import { FONT_SIZES, KEYS, MONO_FONTS, SANS_FONTS, THEMES, writeGeneral } from '../../lib/settings';
import { readKey } from '../../lib/storage';

const PREFIX = 'settings';

export default function Settings() {
  const [tab, setTab] = useState('appearance');
  const [theme] = useTheme();
  const [labs] = useLabs();

  const tabs: WorkspaceTab[] = [
    { id: 'appearance', label: 'Appearance', badge: theme, info: 'Theme and fonts apply immediately throughout the app.' },
    { id: 'general', label: 'General', info: 'Defaults for new connections and display preferences.' },
    { id: 'labs', label: 'Labs', badge: labs ? 'On' : 'Off', tone: labs ? 'warn' : undefined, info: 'Controls access to experimental integrations.' },
  ];

  return (
    <div className="page">
      <header className="page-head">
        <h1>Settings</h1>
        <p className="page-sub">Appearance, general display preferences and Labs. Everything here is kept in this window’s storage on this device.</p>
      </header>
      <WorkspaceTabs tabs={tabs} active={tab} onChange={setTab} label="Settings" idPrefix={PREFIX} />
      {/* All panels are built at once so each one's first-open writes happen when the page opens. */}
      <TabPanel id="appearance" idPrefix={PREFIX} active={tab === 'appearance'} label="Appearance">
        <AppearanceCard />
      </TabPanel>
      <TabPanel id="general" idPrefix={PREFIX} active={tab === 'general'} label="General">
        <GeneralCard />
      </TabPanel>
      <TabPanel id="labs" idPrefix={PREFIX} active={tab === 'labs'} label="Labs">
        <LabsCard />
      </TabPanel>
    </div>
  );
}

function AppearanceCard() {
  const [theme, setTheme] = useTheme();
  const [fonts, setFonts] = useFonts();
  return (
    <Card title="Appearance" subtitle="Pick a theme and tune the fonts — every change applies immediately, everywhere.">
      <div className="settings-label" id="settings-theme-label">
        Theme — {THEMES.length} available
      </div>
      {/* One Tab stop, the chosen theme; the arrows choose another. */}
      <div className="swatches" role="radiogroup" aria-labelledby="settings-theme-label">
        {THEMES.map((t, i) => {
          const active = t.id === theme;
          // A stored theme that is no longer offered leaves the first one as the group's stop.
          const stop = active || (i === 0 && !THEMES.some((x) => x.id === theme));
          return (
            <button
              key={t.id}
              type="button"
              role="radio"
              className={`swatch${active ? ' active' : ''}`}
              aria-checked={active}
              tabIndex={stop ? 0 : -1}
              data-theme-id={t.id}
              onClick={() => setTheme(t.id)}
              onKeyDown={radioGroupKeys}
            >
              <span className="swatch-colors" aria-hidden="true">
                <span style={{ background: t.bg }} />
                <span style={{ background: t.panel }} />
                <span style={{ background: t.accent }} />
              </span>
              <span className="swatch-name">{t.label}</span>
              {active ? (
                <span className="swatch-check" aria-hidden="true">
                  <IconCheck />
                </span>
              ) : null}
            </button>
          );
        })}
      </div>
      <div className="grid3">
        <label className="field">
          <span className="field-label">UI font</span>
          <select value={fonts.sans} onChange={(e) => setFonts({ sans: e.target.value })}>
            {SANS_FONTS.map((f) => (
              <option key={f.id} value={f.id}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Monospace font (terminals, data)</span>
          <select value={fonts.mono} onChange={(e) => setFonts({ mono: e.target.value })}>
            {MONO_FONTS.map((f) => (
              <option key={f.id} value={f.id}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Base UI size</span>
          <select value={fonts.size} onChange={(e) => setFonts({ size: e.target.value })}>
            {FONT_SIZES.map((f) => (
              <option key={f.id} value={f.id}>
                {f.label}
              </option>
            ))}
          </select>
        </label>
      </div>
      <p className="mono-sample">The quick brown fox jumps over the lazy dog — 0123456789</p>
    </Card>
  );
}

function storedOr(key: string, fallback: string): string {
  return readKey(key) ?? fallback;
}

function GeneralCard() {
  const [sshPort, setSshPort] = useState(() => storedOr(KEYS.sshPort, '22'));
  const [poll, setPoll] = useState(() => storedOr(KEYS.pollInterval, '30'));
  const [collapsed, setCollapsed] = useState(() => readKey(KEYS.menuCollapsedDefault) === '1');

  // Written on open as well as on change, so what this page shows is what the
  // rest of the interface reads from now on.
  useEffect(() => writeGeneral(KEYS.sshPort, sshPort), [sshPort]);
  useEffect(() => writeGeneral(KEYS.pollInterval, poll), [poll]);
  useEffect(() => writeGeneral(KEYS.menuCollapsedDefault, collapsed ? '1' : '0'), [collapsed]);

  return (
    <Card title="General" subtitle="Defaults for new servers and the first launch.">
      <Notice>These preferences are stored in this window’s local storage on this device only. They are not part of backups or team sync, and every account on this installation shares them.</Notice>
      <div className="settings-rows">
        <div className="settings-row">
          <div>
            <label className="row-title" htmlFor="settings-ssh-port">
              Default SSH port
            </label>
            <div className="row-hint">Pre-filled when adding a new server connection.</div>
          </div>
          <input id="settings-ssh-port" type="number" min={1} max={65535} value={sshPort} onChange={(e) => setSshPort(e.target.value)} />
        </div>
        <div className="settings-row">
          <div>
            <label className="row-title" htmlFor="settings-poll">
              Default poll interval
            </label>
            <div className="row-hint">Seconds between status refreshes, where applicable.</div>
          </div>
          <div className="inline">
            <input id="settings-poll" type="number" min={1} value={poll} onChange={(e) => setPoll(e.target.value)} />
            <span>sec</span>
          </div>
        </div>
        <div className="settings-row">
          <div>
            <div className="row-title">Collapse menu by default</div>
            <div className="row-hint">Applies the next time Morvane starts.</div>
          </div>
          <Switch checked={collapsed} onChange={setCollapsed} label="Collapse menu by default" />
        </div>
      </div>
    </Card>
  );
}

function LabsCard() {
  const [labs, setLabs] = useLabs();
  return (
    <Card title="Labs" subtitle="Pre-release features. Off by default.">
      <div className="settings-rows">
        <div className="settings-row">
          <div>
            <div className="row-title">AI providers</div>
            <div className="row-hint">Optional experimental integrations. Off by default.</div>
          </div>
          <Switch checked={labs} onChange={setLabs} label="Experimental integrations" />
        </div>
      </div>
      <p className="note">
        Proxmox, Google Drive, Sandbox, and Mail remain available independently of this switch. It controls whether AI providers can be added and managed on the Integrations page.
      </p>
    </Card>
  );
}
