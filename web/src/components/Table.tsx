// The one list table: a header cell over every column, one row per item, and
// rows that open something reachable by keyboard too. A row may carry detail
// rows under it (an opened entry), and an empty list a row that says so.
// A long list draws only the rows in view plus a margin (`virtual`); screen
// readers still hear how many rows there are and where each one stands.
import { Children, Fragment, isValidElement, memo, useCallback, useMemo, type HTMLAttributes, type KeyboardEvent, type ReactNode, type Ref, type TdHTMLAttributes } from 'react';
import { activatable } from './activatable';
import { useGrid } from './grid';
import { Boundary } from './Boundary';
import { useVirtualRows } from './virtual';

export interface Column<T> {
  /** The header; a column without one (actions, a caret) is named by `label` for screen readers. */
  head?: ReactNode;
  label?: string;
  cell: (row: T, index: number) => ReactNode;
  /** Classes of the column's cells. */
  className?: string | ((row: T) => string | undefined);
  /** Further attributes of its cells (a title with the whole value …). */
  cellProps?: (row: T) => TdHTMLAttributes<HTMLTableCellElement>;
  /** Classes of its header cell. */
  headClassName?: string;
  /** Hides the cell from screen readers (a caret that only repeats the row's state). */
  decorative?: boolean;
}

export interface TableProps<T> {
  rows: readonly T[];
  columns: readonly (Column<T> | false | null | undefined)[];
  rowKey: (row: T, index: number) => string;
  /** Classes after `table`. */
  className?: string;
  label?: string;
  /** Clicking the row, or Enter/Space on it, does this. */
  onActivate?: (row: T) => void;
  /** Further attributes of a row (its class, its expanded state …). */
  rowProps?: (row: T, index: number) => HTMLAttributes<HTMLTableRowElement> & { [data: `data-${string}`]: string | undefined };
  /** The rows (`<tr>`) under the row, such as an opened entry's body; null for none. */
  detail?: (row: T, index: number) => ReactNode;
  /** What a list without rows shows, in one row across every column. */
  empty?: ReactNode;
  /**
   * Draws each row inside an error boundary of its own (a row that cannot be
   * drawn says so in its place); a change of the value given retries it.
   */
  boundary?: (row: T) => unknown;
  /** The class of the row that stands for a failed one. */
  boundaryClass?: string;
  /**
   * What a row draws besides its record, for rows whose view is made as they
   * are drawn: a row is drawn again when its record, the table, or this changes.
   */
  rowState?: (row: T) => unknown;
  /**
   * Draws the rows in view plus a margin, in whatever scrolls the table (the
   * page, a dialog's body); the header stays at the top as the rows scroll.
   * The number is a row's height before it is drawn.
   */
  virtual?: number;
  /** Further attributes of the table (a grid's role and keys …). */
  tableProps?: HTMLAttributes<HTMLTableElement> & { ref?: Ref<HTMLTableElement> };
  /**
   * The table is a grid: one Tab stop, arrows, Home/End, PageUp/PageDown
   * between rows; Space, Enter and the menu key on a row do these.
   */
  grid?: TableGrid<T>;
}

export interface TableGrid<T> {
  onSelect?: (row: T, e: KeyboardEvent) => void;
  onEnter?: (row: T) => void;
  onMenu?: (row: T, el: HTMLElement) => void;
  multiselectable?: boolean;
}

/** The grid's keys over the table's rows, and the table's and rows' attributes with them. */
function useTableGrid<T>(props: TableProps<T>, reveal?: (index: number) => void) {
  const { rows, grid } = props;
  const g = useGrid({
    count: rows.length,
    onSelect: grid?.onSelect && ((i, e) => grid.onSelect!(rows[i], e)),
    onActivate: grid?.onEnter ? (i) => grid.onEnter!(rows[i]) : props.onActivate && ((i) => props.onActivate!(rows[i])),
    onMenu: grid?.onMenu && ((i, el) => grid.onMenu!(rows[i], el)),
    reveal,
  });
  // Kept while the current row is: a row whose props are the same is not drawn again.
  const own = props.rowProps;
  const rowOf = g.rowProps;
  const active = g.active;
  const rowProps = useCallback((row: T, index: number) => ({ ...own?.(row, index), ...rowOf(index) }), [own, active]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!grid) return { tableProps: props.tableProps, rowProps: props.rowProps };
  const table = props.tableProps;
  return {
    tableProps: {
      ...table,
      ...g.tableProps,
      'aria-multiselectable': grid.multiselectable || undefined,
      onKeyDown: (e: KeyboardEvent<HTMLTableElement>) => {
        table?.onKeyDown?.(e);
        if (!e.defaultPrevented) g.tableProps.onKeyDown(e);
      },
    },
    rowProps,
  };
}

export function Table<T>(props: TableProps<T>) {
  const { rows, columns, virtual } = props;
  const cols = useMemo(() => columns.filter((c): c is Column<T> => !!c), [columns]);
  if (virtual !== undefined && rows.length > 0) return <VirtualTable {...props} cols={cols} estimate={virtual} />;
  return <PlainTable {...props} cols={cols} />;
}

function PlainTable<T>(props: TableProps<T> & { cols: Column<T>[] }) {
  const { rows, cols, className, label, empty } = props;
  const grid = useTableGrid(props);
  const shared = { ...props, rowProps: grid.rowProps, gridded: !!props.grid };
  return (
    <table className={className ? `table ${className}` : 'table'} aria-label={label} {...grid.tableProps}>
      <Head cols={cols} />
      <tbody>
        {rows.length === 0 && empty !== undefined ? (
          <tr>
            <td colSpan={cols.length}>{empty}</td>
          </tr>
        ) : (
          rows.map((row, index) => <BoundRow key={props.rowKey(row, index)} {...shared} cols={cols} row={row} index={index} />)
        )}
      </tbody>
    </table>
  );
}

function Head<T>({ cols, rowIndex }: { cols: Column<T>[]; rowIndex?: number }) {
  return (
    <thead>
      <tr aria-rowindex={rowIndex}>
        {cols.map((c, i) => (
          <th key={i} className={c.headClassName} aria-label={c.head === undefined ? c.label : undefined}>
            {c.head}
          </th>
        ))}
      </tr>
    </thead>
  );
}

/** How many rows a detail is: each element in it is one (fragments and lists are looked into). */
function rowsIn(node: ReactNode): number {
  let n = 0;
  Children.forEach(node, (child) => {
    if (isValidElement<{ children?: ReactNode }>(child)) n += child.type === Fragment ? rowsIn(child.props.children) : 1;
  });
  return n;
}

function VirtualTable<T>(props: TableProps<T> & { cols: Column<T>[]; estimate: number }) {
  const { rows, cols, rowKey, className, label, detail, estimate } = props;
  // Kept while the rows are: a new key function makes the virtualizer place every row again.
  const getKey = useCallback((i: number) => rowKey(rows[i], i), [rows, rowKey]);
  const v = useVirtualRows({ count: rows.length, estimate, getKey });
  const grid = useTableGrid(props, v.keep);
  const shared = { ...props, rowProps: grid.rowProps, gridded: !!props.grid };
  // Each row's place among the table's rows for screen readers: the header is the first, opened rows count their detail rows.
  let before: number[] | null = null;
  let count = rows.length + 1;
  if (detail) {
    before = new Array<number>(rows.length);
    let extra = 0;
    rows.forEach((row, i) => {
      before![i] = extra;
      extra += rowsIn(detail(row, i));
    });
    count += extra;
  }
  const spacer = (height: number, key: string, ref?: (el: HTMLElement | null) => void) => (
    <tbody key={key} ref={ref} className="table-space" aria-hidden="true">
      <tr>
        <td colSpan={cols.length} style={{ height }} />
      </tr>
    </tbody>
  );
  const slots = v.slots ?? rows.map((_, index) => ({ index, before: 0 }));
  return (
    <table className={`table table-virtual${className ? ` ${className}` : ''}`} aria-label={label} aria-rowcount={count}
      {...grid.tableProps}
      onFocus={(e) => {
        v.onFocus(e);
        grid.tableProps?.onFocus?.(e);
      }}
    >
      <Head cols={cols} rowIndex={1} />
      {spacer(slots[0]?.before ?? 0, 'top', v.anchor)}
      {slots.map(({ index, before: space }, i) => {
        const row = rows[index];
        const key = rowKey(row, index);
        return (
          <Fragment key={key}>
            {i > 0 && space > 0 ? spacer(space, `space-${key}`) : null}
            <tbody data-index={index} ref={v.measure}>
              <BoundRow {...shared} row={row} index={index} rowIndex={index + 2 + (before ? before[index] : 0)} />
            </tbody>
          </Fragment>
        );
      })}
      {v.after > 0 ? spacer(v.after, 'bottom') : null}
    </table>
  );
}

function BoundRow<T>(props: TableProps<T> & { cols: Column<T>[]; row: T; index: number; rowIndex?: number; gridded?: boolean }) {
  const { boundary, boundaryClass, cols, row, index, rowIndex, onActivate, rowProps, detail, rowState, gridded } = props;
  const drawn = <Row cols={cols} row={row} index={index} rowIndex={rowIndex} onActivate={onActivate} rowProps={rowProps} detail={detail} state={rowState?.(row)} gridded={gridded} />;
  if (!boundary) return drawn;
  return (
    <Boundary
      resetKey={boundary(row)}
      fallback={(failure) => (
        <tr className={boundaryClass} aria-rowindex={rowIndex}>
          <td colSpan={cols.length}>{failure}</td>
        </tr>
      )}
    >
      {drawn}
    </Boundary>
  );
}

// `state` is only compared: a row whose state changed is drawn again.
type RowProps<T> = Pick<TableProps<T>, 'onActivate' | 'rowProps' | 'detail'> & { cols: Column<T>[]; row: T; index: number; rowIndex?: number; state?: unknown; gridded?: boolean };

// A component of its own, so that a row's cells are drawn inside its boundary;
// a row whose record and table are as before is not drawn again.
const Row = memo(function Row<T>({ cols, row, index, rowIndex, onActivate, rowProps, detail, gridded }: RowProps<T>) {
  const cellClass = (c: Column<T>) => (typeof c.className === 'function' ? c.className(row) : c.className);
  return (
    <>
      <tr
        aria-rowindex={rowIndex}
        {...rowProps?.(row, index)}
        // In a grid the row is one of its stops and Enter comes through the grid's keys.
        {...(onActivate ? (gridded ? { onClick: () => onActivate(row) } : activatable(() => onActivate(row))) : {})}
      >
        {cols.map((c, i) => (
          <td key={i} {...c.cellProps?.(row)} className={cellClass(c)} aria-hidden={c.decorative ? true : undefined}>
            {c.cell(row, index)}
          </td>
        ))}
      </tr>
      {detail?.(row, index)}
    </>
  );
}) as <T>(props: RowProps<T>) => ReactNode;
