// A clickable row or card that the keyboard reaches too: it takes the focus in
// turn, and Enter or Space on it does what a click does. Keys pressed on a
// control inside it (a button, a checkbox) stay that control's.
import type { KeyboardEvent, MouseEvent } from 'react';

export interface Activatable {
  tabIndex: 0;
  onClick: (e: MouseEvent<HTMLElement>) => void;
  onKeyDown: (e: KeyboardEvent<HTMLElement>) => void;
}

export function activatable(onActivate: () => void): Activatable {
  return {
    tabIndex: 0,
    onClick: () => onActivate(),
    onKeyDown: (e) => {
      if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      onActivate();
    },
  };
}
