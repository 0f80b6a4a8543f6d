// Every dialog is the platform's modal `<dialog>`: opened with showModal() the
// page behind it is inert (no Tab, no click, no screen-reader browse reaches
// it), Escape asks it to close, and it sits above everything else. What the
// platform leaves to us: where focus goes in (the first field, else the
// heading) and that it goes back to the control that opened the dialog.
import { useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { Boundary } from './Boundary';
import { tabbable } from './focus';
import { IconClose } from './icons';

let nextTitleId = 1;

/** Whether a dialog is open: Escape then belongs to it, not to the window beneath. */
export function dialogIsOpen(): boolean {
  return document.querySelector('dialog.modal-dialog[open]') !== null;
}

const FIELDS = 'input:not([type="hidden"]):not([disabled]), select:not([disabled]), textarea:not([disabled])';

/** Where focus goes as a dialog opens: what its content asked for, the first field, else its heading. */
// The platform's own choice on showModal() is the first focusable element,
// which is the heading or the close button: not where work starts.
function focusInside(dialog: HTMLElement): void {
  const asked = dialog.querySelector<HTMLElement>('[data-autofocus]');
  const field = asked ?? dialog.querySelector<HTMLElement>(`[data-dialog-body] :is(${FIELDS})`);
  if (field) {
    field.focus();
    if (document.activeElement === field) return;
  }
  dialog.querySelector<HTMLElement>('[data-dialog-title]')?.focus();
}

export interface DialogShellProps {
  /** The dialog's class (its size and look); `modal-dialog` is always added. */
  className: string;
  /** The id of the element naming the dialog (its heading, focused when it has no field). */
  titleId: string;
  /** Escape, and a press on the backdrop unless `keepOnBackdrop`. */
  onClose: () => void;
  /** A press beside it does not close it (a remote desktop: a stray click must not end the session). */
  keepOnBackdrop?: boolean;
  /** Escape is the dialog's even where what holds the focus takes every key (a remote desktop's canvas). */
  escapeFirst?: boolean;
  children: ReactNode;
}

/** The one modal pattern: a `<dialog>` shown modal while it is on the page. */
export function DialogShell({ className, titleId, onClose, keepOnBackdrop, escapeFirst, children }: DialogShellProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // Shown as it is put on the page, before anything paints: an Escape pressed
  // as it appears belongs to it, not to the window beneath.
  useLayoutEffect(() => {
    const dialog = ref.current!;
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null;
    if (!dialog.open) dialog.showModal();
    focusInside(dialog);
    // Escape: the dialog's owner decides (it removes the dialog); the platform
    // must not close it behind the owner's back.
    const onCancel = (e: Event) => {
      e.preventDefault();
      closeRef.current();
    };
    // Closed by the platform anyway (a second Escape it would not let be
    // refused): the owner hears of it, and a dialog its owner keeps is shown again.
    let gone = false;
    const onNativeClose = () => {
      closeRef.current();
      setTimeout(() => {
        if (!gone && dialog.isConnected && !dialog.open) dialog.showModal();
      }, 0);
    };
    dialog.addEventListener('cancel', onCancel);
    dialog.addEventListener('close', onNativeClose);
    return () => {
      gone = true;
      dialog.removeEventListener('cancel', onCancel);
      dialog.removeEventListener('close', onNativeClose);
      if (dialog.open) dialog.close();
      // Back to the control that opened it, when that is still there to take it.
      if (opener?.isConnected && !opener.closest('[inert]')) opener.focus({ preventScroll: true });
    };
  }, []);

  return (
    <dialog
      ref={ref}
      className={`modal-dialog ${className}`}
      aria-labelledby={titleId}
      // A press on the backdrop lands on the dialog itself: its content fills it.
      onMouseDown={(e) => !keepOnBackdrop && e.target === e.currentTarget && onClose()}
      onKeyDownCapture={(e) => {
        if (!escapeFirst || e.key !== 'Escape') return;
        // Taken before the focused control sees it; the platform's cancel then does not come too.
        e.preventDefault();
        onClose();
      }}
      onKeyDown={(e) => {
        wrapTab(e);
        submitOnEnter(e);
      }}
    >
      {children}
    </dialog>
  );
}

/**
 * Tab past the dialog's last stop comes back to its first (Shift+Tab the
 * other way): the page behind is inert, and the window has nothing else to
 * take the focus, so it would land on nothing at all.
 */
function wrapTab(e: KeyboardEvent<HTMLDialogElement>) {
  if (e.key !== 'Tab' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  const dialog = e.currentTarget;
  if ((e.target as HTMLElement).closest('dialog') !== dialog) return;
  const stops = tabbable(dialog).filter((el) => el.closest('dialog') === dialog);
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  if (!e.shiftKey && at === last) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && (at === first || at === dialog || (at instanceof HTMLElement && at.matches('[data-dialog-title]')))) {
    e.preventDefault();
    last.focus();
  }
}

/** Fields where Enter means "done", as it does in a form. */
const ONE_LINE = new Set(['text', 'password', 'email', 'number', 'search', 'url', 'tel', 'date', 'time', 'datetime-local', 'month', 'week']);

/**
 * Enter in a one-line field of a dialog without a form of its own presses the
 * dialog's main button, as a form's submit would.
 */
function submitOnEnter(e: KeyboardEvent<HTMLDialogElement>) {
  const t = e.target;
  if (e.key !== 'Enter' || e.defaultPrevented || e.nativeEvent.isComposing || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey) return;
  if (!(t instanceof HTMLInputElement) || !ONE_LINE.has(t.type) || t.form) return;
  const dialog = t.closest('dialog');
  if (dialog !== e.currentTarget) return;
  const main = [...dialog.querySelectorAll<HTMLButtonElement>('.modal-foot .btn-primary, .modal-foot .btn-danger')].filter((b) => b.closest('dialog') === dialog).pop();
  if (!main || main.disabled || main.getAttribute('aria-disabled') === 'true') return;
  e.preventDefault();
  main.click();
}

export function useTitleId(): string {
  return useRef(`modal-title-${nextTitleId++}`).current;
}

export interface ModalProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}

export function Modal({ title, onClose, children, footer, wide }: ModalProps) {
  const titleId = useTitleId();
  return (
    <DialogShell className={`modal${wide ? ' modal-wide' : ''}`} titleId={titleId} onClose={onClose}>
      <div className="modal-frame">
        <header className="modal-head">
          <h2 id={titleId} tabIndex={-1} data-dialog-title="">
            {title}
          </h2>
          <button type="button" className="icon-btn" aria-label="Close" data-dialog-close="" onClick={onClose}>
            <IconClose />
          </button>
        </header>
        <div className="modal-body" data-dialog-body="">
          <Boundary>{children}</Boundary>
        </div>
        {footer ? <footer className="modal-foot">{footer}</footer> : null}
      </div>
    </DialogShell>
  );
}
