// Joining a teammate's team server with the four lines of their invitation.
import { useState } from 'react';
import { JoinFields } from '../../../components/JoinFields';
import { Modal } from '../../../components/Modal';
import { useToast } from '../../../components/Toasts';
import { Card } from '../../../components/ui';
import { useRequests } from '../../../lib/requests';
import { errorText } from '../../../lib/errors';
import { EMPTY_JOIN, joinArgs, joinReady } from '../../../lib/invitation';
import { invoke } from '../../../lib/ipc';
import { ADDRESS_EXAMPLE } from './shared';

export function JoinCard({ onJoined }: { onJoined: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <Card title="Join a teammate's Quorvel">
      <div className="settings-rows">
        <div className="settings-row">
          <div>
            <div className="row-title">Not connected</div>
            <div className="row-hint">You will need four things from them: an address, a port, an invite code and a fingerprint — plus the username and password they added for you.</div>
          </div>
          <button type="button" className="btn" onClick={() => setOpen(true)}>
            Join
          </button>
        </div>
      </div>
      {open ? (
        <JoinDialog
          onClose={(enrolled) => {
            setOpen(false);
            if (enrolled) onJoined();
          }}
        />
      ) : null}
    </Card>
  );
}

function JoinDialog({ onClose }: { onClose: (enrolled: boolean) => void }) {
  const toast = useToast();
  const { alive } = useRequests();
  const [values, setValues] = useState(EMPTY_JOIN);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Once enrolled, a failed first sync still changed the installation: closing reloads the tab.
  const [enrolled, setEnrolled] = useState(false);
  const ready = joinReady(values) && !busy;

  const join = async () => {
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('enroll_member', joinArgs(values));
      if (alive()) setEnrolled(true);
      await invoke('sync_member');
      toast.push('Joined. Syncing…', 'ok');
      onClose(true);
    } catch (err) {
      if (!alive()) return;
      setError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Modal
      title="Join a Quorvel"
      onClose={() => !busy && onClose(enrolled)}
      footer={
        <>
          <button type="button" className="btn" disabled={busy} onClick={() => onClose(enrolled)}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" disabled={!ready} onClick={join}>
            {busy ? 'Joining…' : 'Join this Quorvel'}
          </button>
        </>
      }
    >
      <form
        className="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void join();
        }}
      >
        <JoinFields
          values={values}
          onChange={setValues}
          disabled={busy}
          pasteLabel="Paste everything they sent you"
          pastePlaceholder="Address: … / Port: … / Invite code: … / Fingerprint: …"
          addressPlaceholder={ADDRESS_EXAMPLE}
          between="Or fill the fields below by hand."
        />
        {error !== null ? (
          <p className="grant-error" role="alert">
            {error}
          </p>
        ) : null}
        <button type="submit" hidden />
      </form>
    </Modal>
  );
}
