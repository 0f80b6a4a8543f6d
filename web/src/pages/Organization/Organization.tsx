// The organization profile entered at registration, shown and edited.
import { useState, type FormEvent } from 'react';
import { localDate } from '../../components/format';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Card, Field, Notice } from '../../components/ui';
import { invoke } from '../../lib/ipc';
import { useCoreQuery } from '../../lib/query';
import type { OrgProfile } from '../../generated/commands';

export type { OrgProfile };

type OrgForm = Omit<OrgProfile, 'addedAt'>;
const FIELDS: readonly (keyof OrgForm)[] = ['name', 'contactEmail', 'website', 'phone', 'address'];

function formOf(profile: OrgProfile): OrgForm {
  return { name: profile.name, contactEmail: profile.contactEmail, website: profile.website, phone: profile.phone, address: profile.address };
}

export function orgChanged(form: OrgForm, profile: OrgProfile): boolean {
  return FIELDS.some((key) => form[key] !== profile[key]);
}

/** What is sent: every field trimmed, an empty name included — the command decides. */
export function orgPatch(form: OrgForm): OrgForm {
  return { name: form.name.trim(), contactEmail: form.contactEmail.trim(), website: form.website.trim(), phone: form.phone.trim(), address: form.address.trim() };
}

export default function Organization() {
  const toast = useToast();
  // Read afresh on each visit; the form starts from the profile once it is read.
  const listing = useCoreQuery(['get_org_profile'], () => invoke('get_org_profile'), { afresh: true });
  const { data: profile, error, set: setProfile } = listing;
  const [edited, setForm] = useState<OrgForm | null>(null);
  const form = edited ?? (profile ? formOf(profile) : null);
  const saves = useAction();
  const saving = saves.busy;

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!form || !profile || saving || !orgChanged(form, profile)) return;
    await saves.run(async () => {
      const saved = await invoke('update_org_profile', { patch: orgPatch(form) });
      setProfile(saved);
      setForm(formOf(saved));
      toast.push('Organization profile saved.', 'ok');
    });
  };

  const set = (key: keyof OrgForm) => (e: { target: { value: string } }) => form && setForm({ ...form, [key]: e.target.value });

  return (
    <div className="page">
      <header className="page-head">
        <h1>Organization</h1>
        <p className="page-sub">
          Your organization’s contact details and aggregate usage figures are kept in step with Morvane’s web service. Server credentials and local account passwords stay on your devices.
        </p>
      </header>
      <div className="narrow-cards">
        <Card title="Organization profile" subtitle={profile ? `Since ${localDate(profile.addedAt)}` : undefined}>
          {error !== null ? <Notice tone="bad">{error}</Notice> : null}
          {error === null && (!form || !profile) ? <div className="loading">Loading…</div> : null}
          {form && profile ? (
            <form className="form" onSubmit={save} noValidate>
              <Field label="Organization name" htmlFor="org-name">
                <input id="org-name" placeholder="Acme Ops" value={form.name} onChange={set('name')} />
              </Field>
              <Field label="Contact email" htmlFor="org-email">
                <input id="org-email" type="email" value={form.contactEmail} onChange={set('contactEmail')} />
              </Field>
              <Field label="Phone" htmlFor="org-phone">
                <input id="org-phone" placeholder="+1 555 0134" value={form.phone} onChange={set('phone')} />
              </Field>
              <Field label="Website" htmlFor="org-website">
                <input id="org-website" value={form.website} onChange={set('website')} />
              </Field>
              <Field label="Address" htmlFor="org-address">
                <textarea id="org-address" rows={3} placeholder="Street, city, country" value={form.address} onChange={set('address')} />
              </Field>
              <div className="form-actions">
                <button type="submit" className="btn btn-primary" disabled={!orgChanged(form, profile) || saving}>
                  {saving ? 'Saving…' : 'Save changes'}
                </button>
              </div>
            </form>
          ) : null}
        </Card>
      </div>
    </div>
  );
}
