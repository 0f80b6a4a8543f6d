import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { Modal } from './Modal';

export interface ConfirmRequest {
  title?: string;
  message?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

type ConfirmFn = (request: ConfirmRequest) => Promise<boolean>;

const ConfirmContext = createContext<ConfirmFn>(() => Promise.resolve(false));

export function useConfirm(): ConfirmFn {
  return useContext(ConfirmContext);
}

interface Open extends ConfirmRequest {
  resolve: (answer: boolean) => void;
}

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState<Open | null>(null);

  const confirm = useCallback<ConfirmFn>(
    (request) =>
      new Promise<boolean>((resolve) => {
        setOpen((previous) => {
          // A second request replaces the first, which then counts as cancelled.
          previous?.resolve(false);
          return { ...request, resolve };
        });
      }),
    [],
  );

  const answer = (value: boolean) => {
    open?.resolve(value);
    setOpen(null);
  };

  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      {open ? <ConfirmDialog request={open} onAnswer={answer} /> : null}
    </ConfirmContext.Provider>
  );
}

function ConfirmDialog({ request, onAnswer }: { request: ConfirmRequest; onAnswer: (v: boolean) => void }) {
  const confirmButton = useRef<HTMLButtonElement>(null);
  useEffect(() => confirmButton.current?.focus(), []);
  return (
    <Modal
      title={request.title ?? 'Are you sure?'}
      onClose={() => onAnswer(false)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => onAnswer(false)}>
            {request.cancelLabel ?? 'Cancel'}
          </button>
          <button type="button" ref={confirmButton} className={`btn ${request.danger ? 'btn-danger' : 'btn-primary'}`} onClick={() => onAnswer(true)}>
            {request.confirmLabel ?? 'Confirm'}
          </button>
        </>
      }
    >
      {request.message ? <div className="confirm-message">{request.message}</div> : null}
    </Modal>
  );
}
