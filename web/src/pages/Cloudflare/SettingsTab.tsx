// The Settings tab: one zone's managed settings, changed one at a time.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useToast } from '../../components/Toasts';
import { EmptyState } from '../../components/ui';
import { errorText } from '../../lib/errors';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { CfSettingOption, CfZoneSummary } from '../../generated/commands';
import { settingValueLabel, statusTone } from './logic';
import { Callout, DomainPicker, Pill, ZoneGate, useZoneChoice } from './parts';

const asSettings = (list: unknown): CfSettingOption[] => (Array.isArray(list) ? list : []);

const HINTS: Record<string, string> = {
  development_mode: 'Bypasses the edge cache so origin changes are visible immediately. Expires automatically 3 hours after it is switched on.',
  always_use_https: 'Redirects every http:// request to https://.',
  automatic_https_rewrites: 'Rewrites insecure sub-resource URLs to https where it is safe.',
  min_tls_version: 'Refuse connections that negotiate an older TLS version.',
  tls_1_3: 'Faster handshakes for clients that support TLS 1.3.',
  opportunistic_encryption: 'Lets http:// clients upgrade transparently over TLS.',
  brotli: 'Compress responses with Brotli for clients that accept it.',
  http3: 'HTTP/3 over QUIC at the edge.',
  '0rtt': 'Replays early data on resumed connections — faster, at a small replay risk.',
  ipv6: 'Serve the zone over IPv6 as well as IPv4.',
  websockets: 'Allow WebSocket connections through the proxy.',
  security_level: 'How aggressively Cloudflare challenges suspicious visitors.',
  browser_cache_ttl: 'How long browsers may reuse a cached response.',
  always_online: 'Serve a cached copy from the Internet Archive when the origin is down.',
};

export function SettingsTab({ zones, reloadZones }: { zones: CfZoneSummary[] | null; reloadZones: () => Promise<void> }) {
  const toast = useToast();
  const [zoneId, setZoneId] = useState('');
  const [pending, setPending] = useState<Set<string>>(new Set());
  const current = useRef(zoneId);
  current.current = zoneId;
  const choose = useCallback((id: string) => setZoneId(id), []);
  useZoneChoice(zones, zoneId, choose);
  const zone = zones?.find((z) => z.id === zoneId);
  // Each zone's settings are read afresh when it is chosen; a change is laid
  // over them as it is made and replaced by the setting the core answers.
  const listing = useCoreQuery(['list_zone_settings', zoneId], async () => asSettings(await invoke('list_zone_settings', { zoneId })), { enabled: zoneId !== '', afresh: true });
  const { data: settings, error, set: setSettings } = listing;
  useEffect(() => setPending(new Set()), [zoneId]);

  const change = async (s: CfSettingOption, value: string) => {
    if (value === s.value) return;
    const asked = zoneId;
    const put = (fn: (list: CfSettingOption[]) => CfSettingOption[]) => {
      if (current.current === asked && settings) setSettings((l) => fn(l ?? []));
    };
    put((l) => l.map((x) => (x.id === s.id ? { ...x, value } : x)));
    setPending((p) => new Set(p).add(s.id));
    try {
      const changed = await invoke('set_zone_setting', { zoneId: asked, settingId: s.id, value });
      put((l) => l.map((x) => (x.id === s.id ? changed : x)));
      toast.push(`${s.label} → ${settingValueLabel(s.id, value)}.`, 'ok');
      if (s.id === 'always_use_https') void reloadZones();
    } catch (err) {
      put((l) => l.map((x) => (x.id === s.id ? { ...x, value: s.value } : x)));
      toast.push(errorText(err), 'bad');
    } finally {
      if (current.current === asked)
        setPending((p) => {
          const next = new Set(p);
          next.delete(s.id);
          return next;
        });
    }
  };

  return (
    <ZoneGate zones={zones}>
      <div className="cf-row">
        <DomainPicker zones={zones ?? []} value={zoneId} onChange={setZoneId} />
        {zone ? (
          <>
            <Pill>{zone.plan}</Pill>
            <Pill tone={statusTone(zone.status)} dot>
              {zone.status}
            </Pill>
          </>
        ) : null}
      </div>
      {zone && zone.status !== 'active' ? (
        <Callout tone="am">
          {zone.name} is <b>{zone.status}</b> — Cloudflare serves these settings read-only until the zone is active.
        </Callout>
      ) : null}
      {error ? (
        <Callout tone="bad">{error}</Callout>
      ) : settings === null ? (
        <p className="cf-muted">Loading settings…</p>
      ) : settings.length === 0 ? (
        <EmptyState title="No settings" hint="Cloudflare returned no settings for this zone." />
      ) : (
        <ul className="cf-settings">
          {settings.map((st) => {
            const busy = pending.has(st.id);
            const disabled = !st.editable || busy;
            const options = st.options && st.options.length > 0 ? st.options : [st.value];
            return (
              <li key={st.id} className="cf-setting">
                <div>
                  <div className="cf-setting-label">{st.label}</div>
                  <div className="cf-muted">{HINTS[st.id] ?? st.id}</div>
                </div>
                <div className="cf-row">
                  {busy ? <span className="cf-spinner" aria-label="Saving" /> : null}
                  {!st.editable ? <Pill tone="am">read-only</Pill> : null}
                  {st.kind === 'toggle' ? (
                    <button
                      type="button"
                      role="switch"
                      aria-checked={st.value === 'on'}
                      aria-label={`${st.label}: ${st.value}`}
                      disabled={disabled}
                      className={`switch${st.value === 'on' ? ' on' : ''}${!st.editable ? ' cf-dim' : ''}`}
                      onClick={() => void change(st, st.value === 'on' ? 'off' : 'on')}
                    >
                      <span className="switch-knob" />
                    </button>
                  ) : (
                    <select aria-label={st.label} value={st.value} disabled={disabled} onChange={(e) => void change(st, e.target.value)}>
                      {options.map((o) => (
                        <option key={o} value={o}>
                          {settingValueLabel(st.id, o)}
                        </option>
                      ))}
                    </select>
                  )}
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </ZoneGate>
  );
}
