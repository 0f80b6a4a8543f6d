import { Card, Field } from '../../components/ui';
import type { PageProps } from '../../shell/pages';

export default function Profile({ user }: PageProps) {
  return (
    <div className="page">
      <header className="page-head">
        <h1>Profile</h1>
      </header>
      <Card title="Your account">
        <div className="grid2">
          <Field label="Display name">
            <div className="readonly">{user.displayName || '—'}</div>
          </Field>
          <Field label="Username">
            <div className="readonly">{user.username}</div>
          </Field>
          <Field label="Email">
            <div className="readonly">{user.email || '—'}</div>
          </Field>
          <Field label="Role">
            <div className="readonly">{user.role}</div>
          </Field>
        </div>
      </Card>
    </div>
  );
}
