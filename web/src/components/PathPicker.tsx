// The native open-file dialog of the desktop window, for one file; in a
// browser there is none, so the path is typed into a small dialog instead.
import { useCallback, useState, type FormEvent, type ReactNode } from 'react';
import { hasNativeDialogs, pickOpenPath, type FileFilter } from '../lib/dialogs';
import { Modal } from './Modal';
import { Field } from './ui';

export type { FileFilter };

interface Ask {
  title: string;
  resolve: (path: string | null) => void;
}

/** `pick(title)` resolves to the chosen path, or null when nothing was chosen. */
export function usePathPicker(): { pick: (title: string, filters?: FileFilter[]) => Promise<string | null>; element: ReactNode } {
  const [ask, setAsk] = useState<Ask | null>(null);
  const pick = useCallback((title: string, filters?: FileFilter[]) => {
    if (hasNativeDialogs()) return pickOpenPath(title, filters);
    return new Promise<string | null>((resolve) => setAsk({ title, resolve }));
  }, []);
  const done = (path: string | null) => {
    ask?.resolve(path);
    setAsk(null);
  };
  return { pick, element: ask ? <TypedPath title={ask.title} onDone={done} /> : null };
}

function TypedPath({ title, onDone }: { title: string; onDone: (path: string | null) => void }) {
  const [path, setPath] = useState('');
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
            Open
          </button>
        </div>
      </form>
    </Modal>
  );
}
