// The Google Drive tab: connect, back up with a password, and download,
// restore or delete the bundles kept there. One action runs at a time; every
// action ends with a fresh look at the connection and the list.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useConfirm } from '../../components/Confirm';
import { SecretField } from '../../components/SecretField';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Table } from '../../components/Table';
import { Card } from '../../components/ui';
import { invoke } from '../../lib/ipc';
import { useListing, useListingReader } from '../../lib/listings';
import { useCoreQuery } from '../../lib/query';
import { disconnectNotice, driveSize, driveTime, MIN_PASSWORD, passwordLength, type DriveBackupFile, type Notice } from './logic';

export const RELOAD_DELAY_MS = 1800;

const loadEntries = async (): Promise<DriveBackupFile[]> => {
  const list: unknown = await invoke('gdrive_list');
  return Array.isArray(list) ? list : [];
};

export function DriveSection({ onBadge, reload = () => window.location.reload() }: { onBadge: (text: string) => void; reload?: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const statusListing = useListing('gdrive_status');
  const status = statusListing.data;
  const connected = status?.connected === true;
  const listing = useCoreQuery(['gdrive_list'], loadEntries, { enabled: connected });
  // A list that cannot be read is simply not shown.
  const entries = connected && listing.error === null ? listing.data : null;
  const acts = useAction<string>();
  const running = acts.running;
  const [uploadPassword, setUploadPassword] = useState('');
  const [restoreOpen, setRestoreOpen] = useState<string | null>(null);
  const [restorePassword, setRestorePassword] = useState('');

  const badge = useRef(onBadge);
  badge.current = onBadge;
  useEffect(() => {
    if (status) badge.current(status.connected ? 'Connected' : 'Disconnected');
  }, [status]);

  // After an action: the connection, then the list while connected, both read anew.
  const client = useQueryClient();
  const read = useListingReader();
  const refresh = useCallback(async () => {
    const s = await read('gdrive_status', 0);
    if (s.connected) await client.fetchQuery({ queryKey: ['gdrive_list'], queryFn: loadEntries, staleTime: 0 }).catch(() => undefined);
  }, [client, read]);
  const act = (key: string, action: () => Promise<Notice | null>) =>
    acts.runFor(key, async () => {
      const notice = await action();
      await refresh();
      if (notice) toast.push(notice.text, notice.tone);
    });

  const busy = running !== null;

  const connect = () =>
    act('connect', async () => {
      await invoke('gdrive_connect');
      return { text: 'Connected to Google Drive.', tone: 'ok' };
    });
  const disconnect = () => act('disconnect', async () => disconnectNotice(await invoke('gdrive_disconnect')));
  const backUp = () =>
    act('backup', async () => {
      await invoke('gdrive_backup_now', { opts: { mode: 'password', password: uploadPassword } });
      return { text: 'Uploaded to your Drive.', tone: 'ok' };
    });
  const download = (entry: DriveBackupFile) =>
    act(`fetch:${entry.id}`, async () => {
      const path = await invoke('gdrive_fetch', { fileId: entry.id });
      toast.push(`Downloaded to ${path} — restore it under "Restore from a file".`, 'ok');
      return null;
    });
  const remove = (entry: DriveBackupFile) =>
    act(`del:${entry.id}`, async () => {
      await invoke('gdrive_delete', { fileId: entry.id });
      return { text: 'Removed from Drive.', tone: 'ok' };
    });
  const restore = async (entry: DriveBackupFile) => {
    const yes = await confirm({
      title: 'Restore this backup?',
      message: `Everything currently in this installation will be replaced with "${entry.name}". A copy of the current data is kept first.`,
      confirmLabel: 'Restore',
      danger: true,
    });
    if (!yes) return;
    await act(`restore:${entry.id}`, async () => {
      const path = await invoke('gdrive_fetch', { fileId: entry.id });
      await invoke('import_backup', { opts: { path, password: restorePassword } });
      window.setTimeout(reload, RELOAD_DELAY_MS);
      return { text: 'Restored — Morvane reloads with the imported data.', tone: 'ok' };
    });
  };

  return (
    <Card title="Google Drive" subtitle="Keep a copy of the encrypted bundle off this machine, and restore straight from it.">
      <div className="drive-head">
        <div>
          <div className="drive-label">
            Google Drive{' '}
            {connected ? (
              <span className="pill ok">
                <span className="pill-dot" />
                connected
              </span>
            ) : null}
          </div>
          <p className="backup-line small">
            Keep a copy of the encrypted bundle off this machine. Morvane asks for access to <strong>only the files it writes itself</strong> — it cannot see anything else in your Drive.
          </p>
        </div>
        {connected ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void disconnect()}>
            {running === 'disconnect' ? 'Disconnecting…' : 'Disconnect'}
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={busy || status?.configured === false} onClick={() => void connect()}>
            {running === 'connect' ? 'Waiting for Google…' : 'Connect'}
          </button>
        )}
      </div>
      {status?.configured === false && status.reason ? <div className="callout">{status.reason}</div> : null}
      {connected ? (
        <>
          <form
            className="drive-upload"
            onSubmit={(e) => {
              e.preventDefault();
              if (!busy && passwordLength(uploadPassword) >= MIN_PASSWORD) void backUp();
            }}
          >
            <div>
              <div className="backup-caption">Back up now</div>
              <p className="backup-line small">Encrypted here with this password, then uploaded. Keep the password — without it the bundle cannot be opened by us, by Google, or by you.</p>
            </div>
            <div className="drive-upload-row">
              <SecretField id="drive-upload-password" value={uploadPassword} onChange={setUploadPassword} placeholder="at least 8 characters" />
              <button type="submit" className="btn btn-primary" disabled={busy || passwordLength(uploadPassword) < MIN_PASSWORD}>
                {running === 'backup' ? 'Uploading…' : 'Back up'}
              </button>
            </div>
          </form>
          {entries !== null && entries.length === 0 ? <p className="backup-line">Nothing in Drive yet.</p> : null}
          {entries !== null && entries.length > 0 ? (
            <Table
              className="drive-table"
              rows={entries}
              rowKey={(entry) => entry.id}
              columns={[
                { head: 'Name', className: 'mono drive-name', cell: (entry) => entry.name },
                { head: 'Size', className: 'drive-num', cell: (entry) => driveSize(entry.size) },
                { head: 'Added', cell: (entry) => driveTime(entry.addedTime) },
                {
                  label: 'Actions',
                  cell: (entry) => (
                    <div className="drive-actions">
                      <button type="button" className="btn btn-small btn-primary" disabled={busy} onClick={() => setRestoreOpen(restoreOpen === entry.id ? null : entry.id)}>
                        Restore
                      </button>
                      <button type="button" className="btn btn-small" disabled={busy} onClick={() => void download(entry)}>
                        {running === `fetch:${entry.id}` ? 'Downloading…' : 'Download'}
                      </button>
                      <button type="button" className="btn btn-small btn-danger" disabled={busy} onClick={() => void remove(entry)}>
                        Delete
                      </button>
                    </div>
                  ),
                },
              ]}
              detail={(entry) =>
                restoreOpen === entry.id ? (
                  <tr className="drive-restore">
                    <td colSpan={4}>
                      <form
                        className="drive-upload-row"
                        onSubmit={(e) => {
                          e.preventDefault();
                          if (!busy && restorePassword !== '') void restore(entry);
                        }}
                      >
                        <SecretField id={`drive-restore-${entry.id}`} value={restorePassword} onChange={setRestorePassword} placeholder="this backup's password" autoFocus />
                        <button type="submit" className="btn btn-danger" disabled={busy || restorePassword === ''}>
                          {running === `restore:${entry.id}` ? 'Restoring…' : 'Restore now'}
                        </button>
                      </form>
                    </td>
                  </tr>
                ) : null
              }
            />
          ) : null}
        </>
      ) : null}
    </Card>
  );
}
