import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { ServerGrid, ServerTable, type ServerItemProps } from './ServerCard';
import { metrics, NOW, server } from './fixtures';
import type { Server } from './model';

afterEach(cleanup);

const noop = () => {};
const callbacks = { onSelect: noop, onOpen: noop, onProtocol: noop, onFiles: noop, onTag: noop };

function items(servers: readonly Server[]): ServerItemProps[] {
  return servers.map((s) => ({ server: s, perms: null, metrics: undefined, now: NOW, selecting: false, selected: false, activeTags: [], ...callbacks }));
}

/** A layout's servers and props, as the page gives them. */
function shown(props: ServerItemProps[]) {
  const of = new Map(props.map((p) => [p.server, p]));
  return { servers: props.map((p) => p.server), item: (s: Server) => of.get(s)! };
}

describe('the fleet layouts', () => {
  const fleet = ['a', 'b', 'c'].map((id) => server({ id: `srv-${id}`, name: `web-${id}` }));

  it('the card list counts every server and gives each card its place', () => {
    render(<ServerGrid {...shown(items(fleet))} />);
    const cards = screen.getAllByRole('listitem');
    expect(screen.getByRole('list', { name: 'Servers' })).toBeTruthy();
    expect(cards.map((c) => [c.getAttribute('aria-setsize'), c.getAttribute('aria-posinset')])).toEqual([
      ['3', '1'],
      ['3', '2'],
      ['3', '3'],
    ]);
    expect(cards.map((c) => c.textContent)).toEqual([expect.stringContaining('web-a'), expect.stringContaining('web-b'), expect.stringContaining('web-c')]);
  });

  it('the list table counts its header and every server', () => {
    render(<ServerTable {...shown(items(fleet))} selecting />);
    expect(screen.getByRole('grid', { name: 'Servers' }).getAttribute('aria-rowcount')).toBe('4');
    expect(screen.getAllByRole('row').map((r) => r.getAttribute('aria-rowindex'))).toEqual(['1', '2', '3', '4']);
    expect(screen.getByRole('checkbox', { name: 'Select web-c' })).toBeTruthy();
  });

  it.each([
    { layout: 'card', Layout: ServerGrid },
    { layout: 'row', Layout: (p: ReturnType<typeof shown>) => <ServerTable {...p} selecting={false} /> },
  ])('a metrics answer for one server draws that $layout again and no other', ({ Layout }) => {
    // A card or row drawn reads its server's name: each record tells which was drawn.
    const drawn = new Set<string>();
    const watched = fleet.map((s) => {
      const copy = { ...s };
      Object.defineProperty(copy, 'name', { get: () => (drawn.add(s.id), s.name) });
      return copy;
    });
    const first = items(watched);
    const { rerender } = render(<Layout {...shown(first)} />);
    expect([...drawn]).toEqual(['srv-a', 'srv-b', 'srv-c']);
    drawn.clear();
    // New objects throughout, as the page makes them; only one server's metrics changed.
    rerender(<Layout {...shown(first.map((p) => ({ ...p, patch: undefined, metrics: p.server.id === 'srv-b' ? metrics() : undefined })))} />);
    expect([...drawn]).toEqual(['srv-b']);
  });
});
