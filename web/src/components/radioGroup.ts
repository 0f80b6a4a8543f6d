// Keys of a radio group drawn with buttons (theme swatches): the group is one
// Tab stop, its checked choice; arrows move to the next or previous choice and
// choose it, wrapping at the ends; Home and End go to the first and last.
import type { KeyboardEvent } from 'react';

/** Where a key moves the choice `index` of `count` (null: not a key of the group). */
export function radioMove(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count;
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

/** A choice's keydown: the choice moved to in its group is focused and pressed, as a click would. */
export function radioGroupKeys(e: KeyboardEvent<HTMLElement>): void {
  const group = e.currentTarget.closest('[role="radiogroup"]');
  if (!group || e.altKey || e.ctrlKey || e.metaKey) return;
  const radios = [...group.querySelectorAll<HTMLElement>('[role="radio"]')];
  const next = radioMove(e.key, radios.indexOf(e.target as HTMLElement), radios.length);
  if (next === null) return;
  e.preventDefault();
  radios[next].focus();
  radios[next].click();
}
