// A long list draws the rows in view plus a margin. The rows stay in the
// page's flow: spaces before, between and after the drawn rows stand for the
// others, so the list scrolls with whatever scrolls it (the page, a dialog's
// body, a box of its own) and the layout around it is the one of a full list.
// A row that holds the focus stays drawn wherever the list is scrolled, so
// Tab goes on from it; the next row, drawn in the margin, scrolls into view
// as it takes the focus.
import { useCallback, useLayoutEffect, useMemo, useState, type FocusEvent } from 'react';
import { defaultRangeExtractor, useVirtualizer, type Range } from '@tanstack/react-virtual';

export interface VirtualSlot {
  index: number;
  /** The space before this row that stands for rows not drawn (and any gap between rows). */
  before: number;
}

export interface VirtualRows {
  /** The rows to draw, in order; null while every row is drawn (a document without layout, as under test). */
  slots: readonly VirtualSlot[] | null;
  /** The space after the last drawn row. */
  after: number;
  /** On the element at the top of the rows (before the first): the list's place in its scroller. */
  anchor: (el: HTMLElement | null) => void;
  /** On each drawn row's element, which carries `data-index`: its height as drawn. */
  measure: (el: Element | null) => void;
  /** On the list: which row holds the focus. */
  onFocus: (e: FocusEvent<HTMLElement>) => void;
  /** Draws this row (and keeps it drawn) before it takes the focus: a key that jumps far (End). */
  keep: (index: number) => void;
}

export interface VirtualOptions {
  count: number;
  /** A row's height before it is drawn. */
  estimate: number;
  /** Space between rows. */
  gap?: number;
  /** Rows drawn beyond each edge of the view. */
  overscan?: number;
  getKey?: (index: number) => string | number;
}

/** The nearest box around the element that scrolls vertically (the page's area, a dialog's body, a box of the list's own). */
function scrollerOf(el: HTMLElement): HTMLElement {
  for (let a: HTMLElement | null = el; a; a = a.parentElement) {
    const y = getComputedStyle(a).overflowY;
    if (y === 'auto' || y === 'scroll') return a;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

/** Without layout (jsdom) nothing has a size, so there is nothing to measure: every row is drawn. */
const hasLayout = () => document.documentElement.getClientRects().length > 0;

export function useVirtualRows({ count, estimate, gap = 0, overscan = 8, getKey }: VirtualOptions): VirtualRows {
  const [top, setTop] = useState<HTMLElement | null>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const [focused, setFocused] = useState<number | null>(null);
  const [layout] = useState(hasLayout);

  // Where the rows start within the scroller's content: it moves as what lies above the list grows or shrinks.
  useLayoutEffect(() => {
    if (!top || !layout) return;
    const box = scrollerOf(top.parentElement ?? top);
    setScroller(box);
    const place = () => {
      const root = box === document.scrollingElement;
      const boxTop = root ? 0 : box.getBoundingClientRect().top + box.clientTop;
      const at = Math.round(top.getBoundingClientRect().top - boxTop + box.scrollTop);
      setMargin((m) => (Math.abs(m - at) > 1 ? at : m));
    };
    place();
    const observer = new ResizeObserver(place);
    observer.observe(box);
    for (const child of box.children) observer.observe(child);
    return () => observer.disconnect();
  }, [top, layout]);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const indexes = defaultRangeExtractor(range);
      if (focused === null || focused >= range.count || indexes.includes(focused)) return indexes;
      return [...indexes, focused].sort((a, b) => a - b);
    },
    [focused],
  );

  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller,
    estimateSize: () => estimate,
    overscan,
    gap,
    scrollMargin: margin,
    getItemKey: getKey,
    rangeExtractor,
    enabled: layout && scroller !== null,
  });

  const items = virtualizer.getVirtualItems();
  const total = virtualizer.getTotalSize();
  const slots = useMemo(() => {
    if (!layout) return null;
    let end = margin;
    return items.map((item) => {
      const before = Math.max(0, item.start - end);
      end = item.end;
      return { index: item.index, before };
    });
  }, [items, layout, margin]);
  const last = items.length > 0 ? items[items.length - 1].end - margin : 0;

  const onFocus = useCallback((e: FocusEvent<HTMLElement>) => {
    const row = (e.target as Element).closest('[data-index]');
    const at = row ? Number(row.getAttribute('data-index')) : NaN;
    if (Number.isInteger(at)) setFocused(at);
  }, []);

  return {
    slots,
    after: Math.max(0, total - last),
    anchor: setTop,
    measure: virtualizer.measureElement,
    onFocus,
    keep: setFocused,
  };
}
