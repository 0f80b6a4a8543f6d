import { useLayoutEffect, useRef, type ReactNode } from 'react';
import { Boundary } from './Boundary';
import { IconClose } from './icons';

export interface ModalProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}

let nextTitleId = 1;

/** Whether a dialog is open: Escape then belongs to it, not to the window beneath. */
export function dialogIsOpen(): boolean {
  return document.querySelector('.modal-backdrop') !== null;
}

export function Modal({ title, onClose, children, footer, wide }: ModalProps) {
  const titleId = useRef(`modal-title-${nextTitleId++}`).current;
  const panel = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // Set up as the dialog is put on the page, not after it shows: an Escape
  // pressed as it appears belongs to it, not to the window beneath.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        closeRef.current();
      }
    };
    window.addEventListener('keydown', onKey);
    // Keep keyboard users inside the dialog unless something in it asked for focus.
    if (panel.current && !panel.current.contains(document.activeElement)) panel.current.focus();
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div ref={panel} className={`modal${wide ? ' modal-wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
        <header className="modal-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            <IconClose />
          </button>
        </header>
        <div className="modal-body">
          <Boundary>{children}</Boundary>
        </div>
        {footer ? <footer className="modal-foot">{footer}</footer> : null}
      </div>
    </div>
  );
}
