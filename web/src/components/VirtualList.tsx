// A long list of items (cards, checkboxes) that draws the ones in view plus a
// margin, in whatever scrolls it: the page, or the list's own box when its
// class gives it a height to scroll in. Items may lie several a line, as many
// as fit at a least width, the way a grid of `repeat(auto-fill, minmax(…))`
// lays them out.
import { Fragment, useLayoutEffect, useRef, useState, type HTMLAttributes, type ReactNode } from 'react';
import { useVirtualRows } from './virtual';

type Attributes = HTMLAttributes<HTMLElement> & { [data: `data-${string}`]: string | undefined };

export interface VirtualListProps {
  count: number;
  itemKey: (index: number) => string;
  item: (index: number) => ReactNode;
  /** An item's (or a line's) height before it is drawn. */
  estimate: number;
  /** Space between lines. */
  gap?: number;
  /** Several items a line: each at least `min` wide, `gap` apart; each line is drawn with `lineClassName`. */
  lanes?: { min: number; gap: number };
  lineClassName?: string;
  /** The list's element: a `ul` holds its items in `li`s. */
  as?: 'div' | 'ul';
  className?: string;
  /** Further attributes of the list (its role, its label …) and of each item's element. */
  listProps?: Attributes;
  itemProps?: (index: number) => Attributes;
  overscan?: number;
}

export function VirtualList({ count, itemKey, item, estimate, gap = 0, lanes, lineClassName, as = 'div', className, listProps, itemProps, overscan }: VirtualListProps) {
  const box = useRef<HTMLElement>(null);
  const [width, setWidth] = useState(0);
  const laned = lanes !== undefined;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !laned || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(el.clientWidth));
    observer.observe(el);
    setWidth(el.clientWidth);
    return () => observer.disconnect();
  }, [laned]);
  const per = lanes ? Math.max(1, Math.floor((width + lanes.gap) / (lanes.min + lanes.gap))) : 1;
  const v = useVirtualRows({ count: Math.ceil(count / per), estimate, gap, overscan });
  const Item = as === 'ul' ? 'li' : 'div';
  const space = (height: number, key: string, ref?: (el: HTMLElement | null) => void) => <Item key={key} ref={ref} className="virtual-space" aria-hidden="true" style={{ height }} />;
  const one = (index: number, measured: boolean) => (
    <Item key={itemKey(index)} {...itemProps?.(index)} data-index={measured ? index : undefined} ref={measured ? v.measure : undefined}>
      {item(index)}
    </Item>
  );
  const line = (at: number, first: number, last: number) => {
    if (!lanes) return one(at, v.slots !== null);
    const indexes = Array.from({ length: Math.max(0, Math.min(last, count) - first) }, (_, k) => first + k);
    return (
      <div key={`line-${at}`} className={lineClassName} role="none" data-index={at} ref={v.slots ? v.measure : undefined}>
        {indexes.map((i) => one(i, false))}
      </div>
    );
  };
  const List = as;
  return (
    <List ref={box as never} className={className ? `virtual-list ${className}` : 'virtual-list'} {...listProps} onFocus={v.onFocus}>
      {space(v.slots?.[0]?.before ?? 0, 'top', v.anchor)}
      {v.slots === null
        ? lanes
          ? line(0, 0, count)
          : Array.from({ length: count }, (_, i) => one(i, false))
        : v.slots.map(({ index, before }, i) => (
            <Fragment key={index}>
              {i > 0 && before > 0 ? space(before, `space-${index}`) : null}
              {line(index, index * per, index * per + per)}
            </Fragment>
          ))}
      {v.after > 0 ? space(v.after, 'bottom') : null}
    </List>
  );
}
