// The two-pane file window of one server: the server on the left over SFTP,
// this machine (or a member's private workspace) on the right, transfers in
// between with their progress.
import { useEffect, useMemo, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import { useConfirm } from '../../components/Confirm';
import { IconCaretLeft, IconCaretRight, IconClose, IconFile, IconFolderSmall } from '../../components/icons';
import { DialogShell, Modal, useTitleId } from '../../components/Modal';
import { useToast } from '../../components/Toasts';
import { useAction } from '../../components/useAction';
import { Field } from '../../components/ui';
import { Table, type TableGrid } from '../../components/Table';
import { ContextMenu } from '../../components/ContextMenu';
import { errorText } from '../../lib/errors';
import { invoke, listen } from '../../lib/ipc';
import type { FsEntry } from '../../generated/commands';
import type { TransferProgress } from '../../lib/answers';
import { NAME_RULE, atFloor, countText, isWindowsFolder, joinPath, parentPath, savableName, sizeText, sortEntries, timeText, unsavableText, validName } from './paths';
import './files.css';

interface PaneOps {
  list: (path: string) => Promise<FsEntry[]>;
  mkdir: (path: string) => Promise<unknown>;
  rename: (from: string, to: string) => Promise<unknown>;
  remove: (entry: FsEntry) => Promise<unknown>;
}

interface PaneProps {
  label: string;
  title: string;
  subtitle: string;
  path: string;
  floor: string | null;
  readOnly: boolean;
  ops: PaneOps;
  reload: number;
  onPath: (path: string) => void;
  onReload: () => void;
  selected: Set<string>;
  onSelected: (selected: Set<string>, entries: Map<string, FsEntry>) => void;
  /** A new listing: the selection stays as the latest click left it. */
  onEntries: (entries: Map<string, FsEntry>) => void;
  transferLabel: ReactNode;
  transferDisabled: boolean;
  /** Sends what is selected, or the entries given (Enter on a file). */
  onTransfer: (entries?: FsEntry[]) => void;
  /** What the row menu calls the transfer ("Download", "Upload"). */
  transferVerb: string;
}

function NameDialog({ title, action, initial, onSubmit, onClose }: { title: string; action: string; initial: string; onSubmit: (name: string) => Promise<boolean>; onClose: () => void }) {
  const [text, setText] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  const submit = async () => {
    const name = validName(text);
    if (!name) {
      setProblem(NAME_RULE);
      return;
    }
    setProblem(null);
    if (await onSubmit(name)) onClose();
  };
  return (
    <Modal
      title={title}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-primary" onClick={() => void submit()}>
            {action}
          </button>
        </>
      }
    >
      {/* The refusal is said once, in the alert under the field, and read with it. */}
      <Field label="Name" htmlFor="fw-name">
        <input
          id="fw-name"
          autoFocus
          value={text}
          aria-invalid={problem ? true : undefined}
          aria-describedby={problem ? 'fw-name-problem' : undefined}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e: KeyboardEvent) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void submit();
            }
          }}
        />
      </Field>
      {problem ? <p id="fw-name-problem" className="fw-problem" role="alert">{problem}</p> : null}
    </Modal>
  );
}

function Pane(props: PaneProps) {
  const { path, ops, reload, onSelected } = props;
  const confirm = useConfirm();
  const action = useAction();
  const [entries, setEntries] = useState<FsEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<'mkdir' | 'rename' | null>(null);
  const byPath = useMemo(() => new Map(entries.map((e) => [e.path, e])), [entries]);

  useEffect(() => {
    let alive = true;
    setLoading(true);
    setError(null);
    ops
      .list(path)
      .then((list) => alive && setEntries(sortEntries(list)))
      .catch((err) => {
        if (!alive) return;
        setEntries([]);
        setError(errorText(err));
      })
      .finally(() => alive && setLoading(false));
    onSelected(new Set(), new Map());
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, reload]);

  // Only the listing is handed on: a selection read at this render would undo
  // a click made between the listing's arrival and this effect.
  useEffect(() => props.onEntries(byPath), [byPath]); // eslint-disable-line react-hooks/exhaustive-deps

  const click = (e: MouseEvent, entry: FsEntry) => {
    const next = e.ctrlKey || e.metaKey ? new Set(props.selected) : new Set<string>();
    if ((e.ctrlKey || e.metaKey) && next.has(entry.path)) next.delete(entry.path);
    else next.add(entry.path);
    onSelected(next, byPath);
  };
  const chosen = [...props.selected].map((p) => byPath.get(p)).filter((e): e is FsEntry => !!e);

  // The list is a grid: one Tab stop, arrows, Space to select, Enter to open a
  // folder or send a file, the menu key for the row's actions.
  const [menu, setMenu] = useState<{ x: number; y: number; index: number } | null>(null);
  const toggle = (entry: FsEntry, alone: boolean) => {
    const next = alone ? new Set<string>() : new Set(props.selected);
    if (!alone && next.has(entry.path)) next.delete(entry.path);
    else next.add(entry.path);
    onSelected(next, byPath);
  };
  const grid: TableGrid<FsEntry> = {
    multiselectable: true,
    onSelect: (entry) => toggle(entry, false),
    onEnter: (entry) => {
      if (entry.isDir) props.onPath(entry.path);
      else if (!props.transferDisabled) props.onTransfer(props.selected.has(entry.path) ? undefined : [entry]);
    },
    onMenu: (entry, row) => {
      if (!props.selected.has(entry.path)) onSelected(new Set([entry.path]), byPath);
      const r = row.getBoundingClientRect();
      setMenu({ x: r.left + 24, y: r.bottom, index: entries.indexOf(entry) });
    },
  };
  const closeMenu = () => setMenu(null);
  const menuEntry = menu ? entries[menu.index] : undefined;

  const remove = async () => {
    const message = chosen.length === 1 ? `Delete “${chosen[0].name}”?` : `Delete ${chosen.length} items?`;
    const ok = await confirm({ title: 'Delete', message, confirmLabel: 'Delete', cancelLabel: 'Cancel', danger: true });
    if (!ok) return;
    // One refused entry does not stop the others.
    for (const entry of chosen) await action.run(() => ops.remove(entry));
    props.onReload();
  };

  const nameAction = async (name: string) =>
    (await action.run(async () => {
      if (dialog === 'mkdir') await ops.mkdir(joinPath(path, name));
      else if (chosen.length === 1) await ops.rename(chosen[0].path, joinPath(path, name));
      props.onReload();
      return true;
    })) ?? false;

  return (
    <section className="fw-pane" aria-label={props.label}>
      <header className="fw-pane-head">
        <div>
          <h3>{props.title}</h3>
          <span className="fw-sub">{props.subtitle}</span>
        </div>
        <code className="fw-path" title={path}>
          <bdi dir="ltr">{path}</bdi>
        </code>
      </header>
      <div className="fw-toolbar">
        <button type="button" className="btn btn-small" disabled={atFloor(path, props.floor)} onClick={() => props.onPath(parentPath(path))}>
          Parent folder
        </button>
        <button type="button" className="btn btn-small" onClick={props.onReload}>
          Refresh
        </button>
        {props.readOnly ? null : (
          <>
            <button type="button" className="btn btn-small" onClick={() => setDialog('mkdir')}>
              New folder
            </button>
            <button type="button" className="btn btn-small" disabled={chosen.length !== 1} onClick={() => setDialog('rename')}>
              Rename
            </button>
            <button type="button" className="btn btn-small" disabled={chosen.length === 0} onClick={() => void remove()}>
              Delete
            </button>
          </>
        )}
        <span className="fw-grow" />
        <button type="button" className="btn btn-small btn-primary" disabled={chosen.length === 0 || props.transferDisabled} onClick={() => props.onTransfer()}>
          {props.transferLabel}
        </button>
      </div>
      <div className="fw-list">
        {loading ? (
          <p className="fw-note">Loading…</p>
        ) : error ? (
          <p className="fw-note fw-bad" role="alert">
            {error}
          </p>
        ) : entries.length === 0 ? (
          <p className="fw-note">Empty folder</p>
        ) : (
          <Table
            className="fw-table"
            label={props.label}
            rows={entries}
            rowKey={(entry) => entry.path}
            grid={grid}
            rowProps={(entry) => ({
              className: props.selected.has(entry.path) ? 'fw-selected' : undefined,
              'aria-selected': props.selected.has(entry.path),
              onClick: (e) => click(e, entry),
              onDoubleClick: () => entry.isDir && props.onPath(entry.path),
            })}
            columns={[
              {
                head: 'Name',
                className: (entry) => (entry.isSymlink ? 'fw-name fw-link' : 'fw-name'),
                cell: (entry) => (
                  <>
                    <span aria-hidden="true" className="fw-icon">
                      {entry.isDir ? <IconFolderSmall size={14} /> : <IconFile size={14} />}
                    </span>
                    {entry.name}
                  </>
                ),
              },
              { head: 'Size', headClassName: 'fw-num', className: 'fw-num', cell: (entry) => sizeText(entry) },
              { head: 'Modified', cell: (entry) => timeText(entry.modified) },
            ]}
          />
        )}
      </div>
      {menu && menuEntry ? (
        <ContextMenu
          x={menu.x}
          y={menu.y}
          onClose={closeMenu}
          items={[
            ...(menuEntry.isDir ? [{ label: 'Open', run: () => props.onPath(menuEntry.path) }] : props.transferDisabled ? [] : [{ label: props.transferVerb, run: () => props.onTransfer() }]),
            ...(props.readOnly
              ? []
              : [
                  ...(chosen.length <= 1 ? [{ label: 'Rename', run: () => setDialog('rename') }] : []),
                  { label: 'Delete', run: () => void remove(), danger: true },
                ]),
          ]}
        />
      ) : null}
      {dialog ? (
        <NameDialog
          title={dialog === 'mkdir' ? 'New folder' : 'Rename item'}
          action={dialog === 'mkdir' ? 'Add folder' : 'Rename'}
          initial={dialog === 'rename' && chosen.length === 1 ? chosen[0].name : ''}
          onSubmit={nameAction}
          onClose={() => setDialog(null)}
        />
      ) : null}
    </section>
  );
}

interface Opened {
  remoteHome: string;
  localHome: string;
  member: boolean;
  readOnly: boolean;
}

function mib(bytes: number): string {
  return sizeText({ isDir: false, size: bytes });
}

/** How the core ends its refusal to overwrite an existing local file ("{path} already exists; …"). */
const REPLACE_HINT = '; choose Replace to overwrite it';

export function FileWindow({ serverId, serverName, onClose }: { serverId: string; serverName: string; onClose: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const [opened, setOpened] = useState<Opened | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const [remotePath, setRemotePath] = useState('/');
  const [localPath, setLocalPath] = useState('/');
  const [reloads, setReloads] = useState({ remote: 0, local: 0 });
  const [remoteSel, setRemoteSel] = useState<{ sel: Set<string>; map: Map<string, FsEntry> }>({ sel: new Set(), map: new Map() });
  const [localSel, setLocalSel] = useState<{ sel: Set<string>; map: Map<string, FsEntry> }>({ sel: new Set(), map: new Map() });
  const [transferring, setTransferring] = useState(false);
  const [step, setStep] = useState<{ index: number; count: number; name: string } | null>(null);
  const [progress, setProgress] = useState<TransferProgress | null>(null);
  const titleId = useTitleId();

  useEffect(() => {
    let alive = true;
    Promise.all([
      invoke('sftp_open', { serverId }),
      invoke('local_home'),
      invoke('get_my_permissions'),
      invoke('auth_state'),
    ])
      .then(([remote, local, perms, auth]) => {
        if (!alive) return;
        const member = auth.currentUser?.role !== 'admin';
        const grant = (perms ?? []).find((p) => p.serverId === serverId);
        const readOnly = member && (!grant || !grant.features.includes('files') || !grant.writable);
        const next = { remoteHome: remote || '/', localHome: local || '/', member, readOnly };
        setOpened(next);
        setRemotePath(next.remoteHome);
        setLocalPath(next.localHome);
      })
      .catch((err) => alive && setOpenError(errorText(err)));
    const stop = listen<TransferProgress>('sftp://progress', (p) => {
      if (alive && p.serverId === serverId) setProgress(p);
    });
    return () => {
      alive = false;
      stop();
      invoke('sftp_close', { serverId }).catch(() => {});
    };
  }, [serverId]);

  const remoteOps: PaneOps = useMemo(
    () => ({
      list: (path) => invoke('sftp_list', { serverId, path }),
      mkdir: (path) => invoke('sftp_mkdir', { serverId, path }),
      rename: (from, to) => invoke('sftp_rename', { serverId, from, to }),
      remove: (e) => invoke('sftp_remove', { serverId, path: e.path, isDir: e.isDir }),
    }),
    [serverId],
  );
  const localOps: PaneOps = useMemo(
    () => ({
      list: (path) => invoke('local_list', { path }),
      mkdir: (path) => invoke('local_mkdir', { path }),
      rename: (from, to) => invoke('local_rename', { from, to }),
      remove: (e) => invoke('local_remove', { path: e.path, isDir: e.isDir }),
    }),
    [],
  );

  const transfer = async (direction: 'download' | 'upload', given?: FsEntry[]) => {
    const from = direction === 'download' ? remoteSel : localSel;
    const picked = given ?? [...from.sel].map((p) => from.map.get(p)).filter((e): e is FsEntry => !!e);
    if (picked.some((e) => e.isDir)) toast.push('Folders are skipped — files only for now.', 'warn');
    let files = picked.filter((e) => !e.isDir);
    if (direction === 'download') {
      // Never rename silently: a refused name is said, and the rest still comes.
      const windows = isWindowsFolder(localPath);
      for (const e of files) if (!savableName(e.name, windows)) toast.push(unsavableText(e.name), 'bad');
      files = files.filter((e) => savableName(e.name, windows));
    }
    if (files.length === 0) return;
    setTransferring(true);
    let done = 0;
    for (const [index, file] of files.entries()) {
      setStep({ index: index + 1, count: files.length, name: file.name });
      setProgress(null);
      try {
        if (direction === 'download') {
          const args = { serverId, remotePath: file.path, localPath: joinPath(localPath, file.name) };
          try {
            await invoke('sftp_download', args);
          } catch (err) {
            // The core overwrites a local file only when asked to: the person decides.
            const refused = errorText(err);
            if (!refused.endsWith(` already exists${REPLACE_HINT}`)) throw err;
            const yes = await confirm({ title: `Replace ${file.name}?`, message: `${refused.slice(0, -REPLACE_HINT.length)}.`, confirmLabel: 'Replace', danger: true });
            if (!yes) continue;
            await invoke('sftp_download', { ...args, replaceExisting: true });
          }
        } else await invoke('sftp_upload', { serverId, localPath: file.path, remotePath: joinPath(remotePath, file.name) });
        done += 1;
      } catch (err) {
        toast.push(`${file.name}: ${errorText(err)}`, 'bad');
      }
    }
    setTransferring(false);
    setStep(null);
    setProgress(null);
    if (done > 0) {
      toast.push(countText(direction === 'download' ? 'Downloaded' : 'Uploaded', done), 'ok');
      setReloads((r) => (direction === 'download' ? { ...r, local: r.local + 1 } : { ...r, remote: r.remote + 1 }));
    }
  };

  const readOnly = opened?.readOnly ?? false;
  const member = opened?.member ?? false;
  const heading = readOnly ? 'Read-only team files · downloads limited to 4 MiB per file' : 'SFTP · left is the server, right is this computer';

  let body;
  if (openError) body = <p className="fw-note fw-bad" role="alert">{openError}</p>;
  else if (!opened) body = <p className="fw-note">Connecting to {serverName}…</p>;
  else
    body = (
      <>
        {step ? (
          <div className="fw-progress" role="status">
            <span>
              {step.name} ({step.index} of {step.count})
              {progress ? ` — ${mib(progress.bytes)}${progress.total ? ` of ${mib(progress.total)}` : ''}` : ''}
            </span>
            <progress max={progress?.total || 1} value={progress?.total ? progress.bytes : undefined} />
          </div>
        ) : null}
        <div className="fw-panes">
          <Pane
            label="Server files"
            title={serverName}
            subtitle="remote · SFTP"
            path={remotePath}
            floor={readOnly ? opened.remoteHome : null}
            readOnly={readOnly}
            ops={remoteOps}
            reload={reloads.remote}
            onPath={setRemotePath}
            onReload={() => setReloads((r) => ({ ...r, remote: r.remote + 1 }))}
            selected={remoteSel.sel}
            onSelected={(sel, map) => setRemoteSel({ sel, map })}
            onEntries={(map) => setRemoteSel((s) => ({ sel: s.sel, map }))}
            transferLabel={
              <>
                {member ? 'Download to workspace' : 'Download to this computer'} <IconCaretRight />
              </>
            }
            transferDisabled={transferring}
            transferVerb={member ? 'Download to workspace' : 'Download to this computer'}
            onTransfer={(given) => void transfer('download', given)}
          />
          <div className="fw-arrows">
            <button type="button" className="icon-btn" title="Download selected to this computer" aria-label="Download selected to this computer" disabled={transferring || remoteSel.sel.size === 0} onClick={() => void transfer('download')}>
              <IconCaretRight size={14} />
            </button>
            <button type="button" className="icon-btn" title="Upload selected to the server" aria-label="Upload selected to the server" disabled={transferring || localSel.sel.size === 0} onClick={() => void transfer('upload')}>
              <IconCaretLeft size={14} />
            </button>
          </div>
          <Pane
            label="Local files"
            title={member ? 'Your private workspace' : 'This computer'}
            subtitle={member ? 'private app data' : 'local'}
            path={localPath}
            floor={member ? opened.localHome : null}
            readOnly={false}
            ops={localOps}
            reload={reloads.local}
            onPath={setLocalPath}
            onReload={() => setReloads((r) => ({ ...r, local: r.local + 1 }))}
            selected={localSel.sel}
            onSelected={(sel, map) => setLocalSel({ sel, map })}
            onEntries={(map) => setLocalSel((s) => ({ sel: s.sel, map }))}
            transferLabel={
              <>
                <IconCaretLeft /> Upload to the server
              </>
            }
            transferDisabled={transferring || readOnly}
            transferVerb="Upload to the server"
            onTransfer={(given) => void transfer('upload', given)}
          />
        </div>
      </>
    );

  return (
    <DialogShell className="fw-dialog" titleId={titleId} onClose={onClose}>
      <div className="fw-window">
        <header className="fw-head">
          <h2 id={titleId} tabIndex={-1} data-dialog-title="">
            File Tirrel — {serverName}
          </h2>
          <span className="fw-sub">
            {heading}
            {transferring ? ' · transferring…' : ''}
          </span>
          <span className="fw-grow" />
          <button type="button" className="icon-btn" aria-label="Close" data-dialog-close="" onClick={onClose}>
            <IconClose />
          </button>
        </header>
        {body}
      </div>
    </DialogShell>
  );
}
