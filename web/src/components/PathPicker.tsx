// The native open-file dialog of the desktop window, for one file; in a
// browser there is none, so the path is typed into a small dialog instead.
import { useCallback, useState, type FormEvent, type ReactNode } from 'react';
import { hasNativeDialogs, pickOpenPath, pickSavePath, type FileFilter } from '../lib/dialogs';
import { Modal } from './Modal';
import { Field } from './ui';

export type { FileFilter };

interface Ask {
  title: string;
  /** A save dialog proposes a name; an open dialog starts empty. */
  defaultName?: string;
  resolve: (path: string | null) => void;
}

export interface PathPicker {
  /** Resolves to the chosen file to open, or null when nothing was chosen. */
  pick: (title: string, filters?: FileFilter[]) => Promise<string | null>;
  /** Resolves to the chosen destination, or null when nothing was chosen. */
  pickSave: (title: string, defaultName: string, filters?: FileFilter[]) => Promise<string | null>;
  element: ReactNode;
}

export function usePathPicker(): PathPicker {
  const [ask, setAsk] = useState<Ask | null>(null);
  const pick = useCallback((title: string, filters?: FileFilter[]) => {
    if (hasNativeDialogs()) return pickOpenPath(title, filters);
    return new Promise<string | null>((resolve) => setAsk({ title, resolve }));
  }, []);
  const pickSave = useCallback((title: string, defaultName: string, filters?: FileFilter[]) => {
    if (hasNativeDialogs()) return pickSavePath(title, defaultName, filters);
    return new Promise<string | null>((resolve) => setAsk({ title, defaultName, resolve }));
  }, []);
  const done = (path: string | null) => {
    ask?.resolve(path);
    setAsk(null);
  };
  return { pick, pickSave, element: ask ? <TypedPath title={ask.title} defaultName={ask.defaultName} onDone={done} /> : null };
}

function TypedPath({ title, defaultName, onDone }: { title: string; defaultName?: string; onDone: (path: string | null) => void }) {
  const [path, setPath] = useState(defaultName ?? '');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    e.stopPropagation();
    onDone(path.trim() === '' ? null : path.trim());
  };
  return (
    <Modal title={title} onClose={() => onDone(null)}>
      <form className="form" onSubmit={submit}>
        <Field label="File path" htmlFor="picked-path">
          <input id="picked-path" autoFocus value={path} onChange={(e) => setPath(e.target.value)} />
        </Field>
        <div className="modal-foot">
          <button type="button" className="btn" onClick={() => onDone(null)}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary">
            {defaultName === undefined ? 'Open' : 'Save'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
