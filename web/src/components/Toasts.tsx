import { LiveRegions } from './announce';
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

export type ToastKind = 'info' | 'ok' | 'warn' | 'bad';

interface Toast {
  id: number;
  message: string;
  kind: ToastKind;
}

export const TOAST_MS = 4200;

interface ToastApi {
  push: (message: string, kind?: ToastKind) => void;
}

const ToastContext = createContext<ToastApi>({ push: () => {} });

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

const draw = (t: Toast) => (
  <div key={t.id} className={`toast toast-${t.kind}`} role={t.kind === 'bad' ? 'alert' : 'status'}>
    {t.message}
  </div>
);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextId = useRef(1);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const push = useCallback((message: string, kind: ToastKind = 'info') => {
    const id = nextId.current++;
    setToasts((list) => [...list, { id, message, kind }]);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setToasts((list) => list.filter((t) => t.id !== id));
    }, TOAST_MS);
    timers.current.add(timer);
  }, []);

  const api = useMemo(() => ({ push }), [push]);

  return (
    <ToastContext.Provider value={api}>
      {children}
      {/* Shown in the page's live regions: a refusal is heard at once, the rest in turn. */}
      <div className="toasts">
        <LiveRegions polite={toasts.filter((t) => t.kind !== 'bad').map(draw)} assertive={toasts.filter((t) => t.kind === 'bad').map(draw)} />
      </div>
    </ToastContext.Provider>
  );
}
