// The one list table: a header cell over every column, one row per item, and
// rows that open something reachable by keyboard too. A row may carry detail
// rows under it (an opened entry), and an empty list a row that says so.
import type { HTMLAttributes, ReactNode, TdHTMLAttributes } from 'react';
import { activatable } from './activatable';
import { Boundary } from './Boundary';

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
}

export function Table<T>(props: TableProps<T>) {
  const { rows, columns, rowKey, className, label, empty, boundary, boundaryClass } = props;
  const cols = columns.filter((c): c is Column<T> => !!c);
  return (
    <table className={className ? `table ${className}` : 'table'} aria-label={label}>
      <thead>
        <tr>
          {cols.map((c, i) => (
            <th key={i} className={c.headClassName} aria-label={c.head === undefined ? c.label : undefined}>
              {c.head}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.length === 0 && empty !== undefined ? (
          <tr>
            <td colSpan={cols.length}>{empty}</td>
          </tr>
        ) : (
          rows.map((row, index) =>
            boundary ? (
              <Boundary
                key={rowKey(row, index)}
                resetKey={boundary(row)}
                fallback={(failure) => (
                  <tr className={boundaryClass}>
                    <td colSpan={cols.length}>{failure}</td>
                  </tr>
                )}
              >
                <Row {...props} cols={cols} row={row} index={index} />
              </Boundary>
            ) : (
              <Row key={rowKey(row, index)} {...props} cols={cols} row={row} index={index} />
            ),
          )
        )}
      </tbody>
    </table>
  );
}

// A component of its own, so that a row's cells are drawn inside its boundary.
function Row<T>({ cols, row, index, onActivate, rowProps, detail }: TableProps<T> & { cols: Column<T>[]; row: T; index: number }) {
  const cellClass = (c: Column<T>) => (typeof c.className === 'function' ? c.className(row) : c.className);
  return (
    <>
      <tr {...rowProps?.(row, index)} {...(onActivate ? activatable(() => onActivate(row)) : {})}>
        {cols.map((c, i) => (
          <td key={i} {...c.cellProps?.(row)} className={cellClass(c)} aria-hidden={c.decorative ? true : undefined}>
            {c.cell(row, index)}
          </td>
        ))}
      </tr>
      {detail?.(row, index)}
    </>
  );
}
