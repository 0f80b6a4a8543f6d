// A server's notes, saved a moment after typing stops and never lost on leaving.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useConfirm } from '../../../components/Confirm';
import { useToast } from '../../../components/Toasts';
import { Card } from '../../../components/ui';
import { errorText } from '../../../lib/errors';
import { invoke } from '../../../lib/ipc';
import { newNoteId, noteCount, noteTitle, type Server, type ServerNote } from '../model';

export const NOTE_SAVE_DELAY_MS = 600;

export function NotesCard({ server, onRecord, onClose }: { server: Server; onRecord: (s: Server) => void; onClose: () => void }) {
  const toast = useToast();
  const confirm = useConfirm();
  const [notes, setNotes] = useState<ServerNote[]>(() => server.notes ?? []);
  const [selected, setSelected] = useState<string | null>(() => server.notes?.[0]?.id ?? null);
  const latest = useRef(notes);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const inFlight = useRef(0);
  const serverRef = useRef(server);
  serverRef.current = server;

  // A record from the page replaces the list only while nothing of ours is on its way.
  useEffect(() => {
    if (timer.current || inFlight.current > 0) return;
    const list = server.notes ?? [];
    latest.current = list;
    setNotes(list);
    setSelected((sel) => (sel && list.some((n) => n.id === sel) ? sel : (list[0]?.id ?? null)));
  }, [server.notes]);

  const save = useCallback(
    async (list: ServerNote[]) => {
      if (timer.current) {
        clearTimeout(timer.current);
        timer.current = null;
      }
      inFlight.current++;
      try {
        const record = await invoke('update_server', { id: serverRef.current.id, patch: { notes: list } });
        if (record && typeof record === 'object') onRecord(record);
      } catch (err) {
        toast.push(`Saving the note failed: ${errorText(err)}`, 'bad');
      } finally {
        inFlight.current--;
      }
    },
    [onRecord, toast],
  );

  const flush = useCallback(() => {
    if (timer.current) void save(latest.current);
  }, [save]);

  const change = (list: ServerNote[], now: boolean) => {
    latest.current = list;
    setNotes(list);
    if (now) {
      void save(list);
      return;
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void save(latest.current);
    }, NOTE_SAVE_DELAY_MS);
  };

  // Leaving the page, hiding it or closing the card never loses a pending edit.
  useEffect(() => {
    const onHide = () => document.visibilityState === 'hidden' && flush();
    document.addEventListener('visibilitychange', onHide);
    return () => {
      document.removeEventListener('visibilitychange', onHide);
      flush();
    };
  }, [flush]);

  const create = () => {
    const at = new Date().toISOString();
    const note: ServerNote = { id: newNoteId(), text: '', addedAt: at, updatedAt: at };
    setSelected(note.id);
    change([note, ...latest.current], true);
  };

  const edit = (text: string) => {
    if (!selected) return;
    const at = new Date().toISOString();
    change(
      latest.current.map((n) => (n.id === selected ? { ...n, text, updatedAt: at } : n)),
      false,
    );
  };

  const current = notes.find((n) => n.id === selected) ?? null;

  const remove = async () => {
    if (!current) return;
    const ok = await confirm({ title: 'Delete this note?', message: `"${noteTitle(current.text)}" will be removed from ${server.name}. This cannot be undone.`, confirmLabel: 'Delete', danger: true });
    if (!ok) return;
    const rest = latest.current.filter((n) => n.id !== current.id);
    setSelected(rest[0]?.id ?? null);
    change(rest, true);
  };

  const close = () => {
    flush();
    onClose();
  };

  return (
    <Card
      // A long server name is cut in the narrow card: in full on hover.
      title={<span title={`${server.name} · ${noteCount(notes.length)}`}>{`${server.name} · ${noteCount(notes.length)}`}</span>}
      className="notes-card"
      actions={
        <>
          <button type="button" className="btn btn-small" onClick={create}>
            New note
          </button>
          <button type="button" className="icon-btn" aria-label="Delete the selected note" title={current ? 'Delete the selected note' : 'No note selected'} disabled={!current} onClick={() => void remove()}>
            <svg width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
              <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
            </svg>
          </button>
          <button type="button" className="btn btn-small" onClick={close}>
            Close
          </button>
        </>
      }
    >
      {notes.length === 0 ? (
        <div className="notes-empty">
          <p>Nothing noted for this server yet. Notes stay with it — they ride along in backups and device transfers.</p>
          <button type="button" className="btn btn-small" onClick={create}>
            First note
          </button>
        </div>
      ) : (
        <div className="notes">
          <ul className="notes-list">
            {notes.map((n) => (
              <li key={n.id}>
                <button type="button" className={`notes-item${n.id === selected ? ' active' : ''}`} aria-pressed={n.id === selected} onClick={() => setSelected(n.id)}>
                  <span className="notes-title">{noteTitle(n.text)}</span>
                  <span className="notes-time">{localDateTime(n.updatedAt)}</span>
                </button>
              </li>
            ))}
          </ul>
          {current ? (
            <textarea aria-label="Note" className="notes-editor" placeholder="First line becomes the title…" value={current.text} onChange={(e) => edit(e.target.value)} onBlur={flush} />
          ) : (
            <p className="note">Select a note.</p>
          )}
        </div>
      )}
    </Card>
  );
}

function localDateTime(iso: string): string {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return '—';
  return new Date(t).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}
