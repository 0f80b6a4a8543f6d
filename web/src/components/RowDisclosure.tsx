// The control that says whether a row's details are shown. A table row is not
// a control, so the open state sits on a button in one of its cells; a click
// on it reaches the row, which opens and closes as it always did, and the row
// keeps the one Tab stop.
import type { ReactNode } from 'react';

export function RowDisclosure({ open, label, children }: { open: boolean; label?: string; children: ReactNode }) {
  return (
    <button type="button" className="row-disclosure" tabIndex={-1} aria-expanded={open} aria-label={label}>
      {children}
    </button>
  );
}
