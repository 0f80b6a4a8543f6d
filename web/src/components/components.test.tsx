import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Boundary } from './Boundary';
import { ConfirmProvider, useConfirm, type ConfirmRequest } from './Confirm';
import { lowerOverlay, overlayCount, raiseOverlay, subscribeOverlays } from './overlays';
import { ToastProvider, useToast } from './Toasts';
import { Table, type Column } from './Table';
import { Modal } from './Modal';
import { gridMove } from './grid';
import { announce } from './announce';
import { PickList, matches } from './PickList';
import { Card } from './ui';
import { useAction } from './useAction';
import { TabPanel, WorkspaceTabs } from './WorkspaceTabs';

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('toasts', () => {
  it('stand together and each leaves after 4.2 s', () => {
    vi.useFakeTimers();
    function Pusher() {
      const { push } = useToast();
      return (
        <>
          <button onClick={() => push('Saved', 'ok')}>ok</button>
          <button onClick={() => push('<b>not markup</b>', 'bad')}>bad</button>
        </>
      );
    }
    render(
      <ToastProvider>
        <Pusher />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByText('ok'));
    act(() => vi.advanceTimersByTime(2_000));
    fireEvent.click(screen.getByText('bad'));
    expect(screen.getByRole('alert').textContent).toBe('<b>not markup</b>');
    expect(screen.getByRole('status').textContent).toBe('Saved');
    act(() => vi.advanceTimersByTime(2_200));
    expect(screen.queryByText('Saved')).toBeNull();
    expect(screen.getByRole('alert')).toBeTruthy();
    act(() => vi.advanceTimersByTime(2_000));
    expect(screen.queryByRole('alert')).toBeNull();
    vi.useRealTimers();
  });
});

describe('useAction', () => {
  // One action per button: the key it runs under is shown while it runs.
  function Runner({ work, failure, onDone }: { work: () => Promise<string>; failure?: (text: string) => string; onDone: (v: string | undefined) => void }) {
    const action = useAction<string>();
    return (
      <button disabled={action.busy} onClick={() => void action.runFor('one', work, failure).then(onDone)}>
        {action.running ?? 'idle'}
      </button>
    );
  }
  const start = (work: () => Promise<string>, failure?: (text: string) => string) => {
    const done: (string | undefined)[] = [];
    render(
      <ToastProvider>
        <Runner work={work} failure={failure} onDone={(v) => done.push(v)} />
      </ToastProvider>,
    );
    fireEvent.click(screen.getByRole('button'));
    return done;
  };

  it('marks the running key, answers the value, and is idle again', async () => {
    let finish: (v: string) => void = () => {};
    const done = start(() => new Promise((resolve) => (finish = resolve)));
    expect(screen.getByRole('button').textContent).toBe('one');
    expect((screen.getByRole('button') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish('answer'));
    expect(done).toEqual(['answer']);
    expect(screen.getByRole('button').textContent).toBe('idle');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    ['the core’s sentence alone', undefined, 'Host unreachable.'],
    ['the view’s wording around it', (text: string) => `Saving failed: ${text}`, 'Saving failed: Host unreachable.'],
  ])('toasts a failure with %s and answers nothing', async (_, failure, shown) => {
    const done = start(() => Promise.reject(new Error('Host unreachable.')), failure);
    await act(async () => {});
    expect(screen.getByRole('alert').textContent).toBe(shown);
    expect(done).toEqual([undefined]);
    expect(screen.getByRole('button').textContent).toBe('idle');
  });
});

describe('confirmation', () => {
  function Asker({ request, onAnswer }: { request: ConfirmRequest; onAnswer: (v: boolean) => void }) {
    const confirm = useConfirm();
    return <button onClick={() => confirm(request).then(onAnswer)}>ask</button>;
  }
  const ask = (request: ConfirmRequest) => {
    const answers: boolean[] = [];
    render(
      <ConfirmProvider>
        <Asker request={request} onAnswer={(v) => answers.push(v)} />
      </ConfirmProvider>,
    );
    fireEvent.click(screen.getByText('ask'));
    return answers;
  };

  it('uses its defaults and focuses the confirm button', async () => {
    const answers = ask({});
    expect(screen.getByRole('dialog', { name: 'Are you sure?' })).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Confirm');
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    await vi.waitFor(() => expect(answers).toEqual([true]));
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['the backdrop', () => fireEvent.mouseDown(document.querySelector('dialog.modal-dialog')!)],
    ['the cancel label', () => fireEvent.click(screen.getByRole('button', { name: 'Keep it' }))],
  ])('closing with %s answers false', async (_how, close) => {
    const answers = ask({ title: 'Remove server?', confirmLabel: 'Remove', cancelLabel: 'Keep it', danger: true });
    expect(screen.getByRole('button', { name: 'Remove' }).className).toContain('btn-danger');
    close();
    await vi.waitFor(() => expect(answers).toEqual([false]));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('cards', () => {
  it('a collapsible card remembers its open state under mv.card.<id>', () => {
    const { unmount } = render(
      <Card title="Disks" collapsible collapseId="srv-disks">
        body
      </Card>,
    );
    expect(screen.getByText('body')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: /Disks/ }));
    expect(localStorage.getItem('mv.card.srv-disks')).toBe('0');
    unmount();
    render(
      <Card title="Disks" collapsible collapseId="srv-disks">
        body
      </Card>,
    );
    expect(screen.queryByText('body')).toBeNull();
  });

  it.each([
    [{ title: 'Notes' }, 'mv.card.Notes'],
    [{ title: <span>x</span> }, 'mv.card.card'],
  ])('without a collapse id it is remembered by its title, else as "card" (%#)', (props, key) => {
    render(
      <Card title={props.title} collapsible startClosed>
        body
      </Card>,
    );
    expect(screen.queryByText('body')).toBeNull();
    fireEvent.click(screen.getByRole('button', { expanded: false }));
    expect(localStorage.getItem(key)).toBe('1');
  });
});

describe('error boundaries', () => {
  function Fragile({ value }: { value: number | null }) {
    return <p>{(value as number).toFixed(1)}</p>;
  }

  it('show a card that throws as not drawn, with the message, and keep its neighbours and the page', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <main>
        <Card title="Broken">
          <Fragile value={null} />
        </Card>
        <TabPanel id="t" active label="Panel">
          <Fragile value={null} />
        </TabPanel>
        <Card title="Fine">
          <Fragile value={2} />
        </Card>
      </main>,
    );
    const failures = screen.getAllByRole('alert');
    expect(failures).toHaveLength(2);
    for (const f of failures) {
      expect(f.textContent).toContain('This card could not be drawn');
      expect(f.textContent).toContain("Cannot read properties of null (reading 'toFixed')");
    }
    expect(screen.getByRole('heading', { name: 'Broken' })).toBeTruthy();
    expect(screen.getByText('2.0')).toBeTruthy();
    quiet.mockRestore();
  });

  it('try again when their reset value changes', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const view = (value: number | null) => (
      <Boundary resetKey={value}>
        <Fragile value={value} />
      </Boundary>
    );
    const { rerender } = render(view(null));
    expect(screen.getByRole('alert')).toBeTruthy();
    rerender(view(3));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('3.0')).toBeTruthy();
    quiet.mockRestore();
  });
});

describe('workspace tabs', () => {
  it('arrow keys move and activate, the active tab’s info shows below, and panels hide', () => {
    function Tabs() {
      const [active, setActive] = useState('a');
      return (
        <>
          <WorkspaceTabs
            label="Demo"
            idPrefix="demo"
            active={active}
            onChange={setActive}
            tabs={[
              { id: 'a', label: 'Alpha', info: 'first' },
              { id: 'b', label: 'Beta', badge: 3, tone: 'bad', info: 'second' },
            ]}
          />
          <TabPanel id="a" idPrefix="demo" active={active === 'a'} label="Alpha">
            A
          </TabPanel>
          <TabPanel id="b" idPrefix="demo" active={active === 'b'} label="Beta">
            B
          </TabPanel>
        </>
      );
    }
    render(<Tabs />);
    const alpha = screen.getByRole('tab', { name: 'Alpha' });
    expect(alpha.id).toBe('demo-tab-a');
    expect(alpha.getAttribute('aria-controls')).toBe('demo-panel-a');
    fireEvent.keyDown(alpha, { key: 'ArrowLeft' });
    expect(screen.getByRole('tab', { name: /Beta/ }).getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(screen.getByRole('tab', { name: /Beta/ }));
    expect(screen.getByRole('status').textContent).toBe('second');
    expect(screen.getByRole('tabpanel', { name: /Beta/ }).textContent).toBe('B');
    expect(screen.queryByRole('tabpanel', { name: 'Alpha' })).toBeNull();
  });
});

describe('overlay counter', () => {
  it('tells subscribers each value and never goes below zero', () => {
    const seen: number[] = [];
    const off = subscribeOverlays((n) => seen.push(n));
    const base = overlayCount();
    raiseOverlay();
    raiseOverlay();
    lowerOverlay();
    lowerOverlay();
    lowerOverlay();
    off();
    raiseOverlay();
    lowerOverlay();
    expect(seen).toEqual([base + 1, base + 2, base + 1, base, Math.max(0, base - 1)]);
    expect(overlayCount()).toBe(0);
  });
});

describe('list table', () => {
  type Row = { id: string; name: string };
  const rows: Row[] = [
    { id: 'a', name: 'alpha' },
    { id: 'b', name: 'bravo' },
    { id: 'c', name: 'charlie' },
  ];

  it('a long table counts its header, every row and the detail rows of an opened one, and places each', () => {
    render(
      <Table
        virtual={30}
        rows={rows}
        rowKey={(r) => r.id}
        columns={[{ head: 'Name', cell: (r) => r.name }]}
        detail={(r) => (r.id === 'b' ? <tr className="opened"><td>bravo body</td></tr> : null)}
      />,
    );
    expect(screen.getByRole('table').getAttribute('aria-rowcount')).toBe('5');
    const placed = screen.getAllByRole('row').filter((r) => r.hasAttribute('aria-rowindex'));
    expect(placed.map((r) => [r.textContent, r.getAttribute('aria-rowindex')])).toEqual([
      ['Name', '1'],
      ['alpha', '2'],
      ['bravo', '3'],
      ['charlie', '5'],
    ]);
    expect(screen.getByText('bravo body')).toBeTruthy();
  });

  it.each([[undefined], [30]])('a row whose record and columns are as before is not drawn again (virtual %s)', (virtual) => {
    const drawn: string[] = [];
    const columns: Column<Row>[] = [{ head: 'Name', cell: (r) => (drawn.push(r.id), r.name) }];
    const view = (list: Row[]) => <Table virtual={virtual} rows={list} rowKey={(r) => r.id} columns={columns} />;
    const { rerender } = render(view(rows));
    expect(drawn).toEqual(['a', 'b', 'c']);
    drawn.length = 0;
    rerender(view(rows.map((r) => (r.id === 'b' ? { ...r, name: 'bravo two' } : r))));
    expect(drawn).toEqual(['b']);
    expect(screen.getByText('bravo two')).toBeTruthy();
  });
});

describe('dialogs', () => {
  function Opener({ field, onSave }: { field: boolean; onSave?: () => void }) {
    const [open, setOpen] = useState(false);
    const [inner, setInner] = useState(false);
    return (
      <>
        <button onClick={() => setOpen(true)}>open</button>
        {open ? (
          <Modal
            title="Add thing"
            onClose={() => setOpen(false)}
            footer={
              <button type="button" className="btn btn-primary" onClick={onSave}>
                Save
              </button>
            }
          >
            {field ? <input aria-label="Name" /> : null}
            <button onClick={() => setInner(true)}>more</button>
            {inner ? (
              <Modal title="Inner" onClose={() => setInner(false)}>
                <input aria-label="Inner field" />
              </Modal>
            ) : null}
          </Modal>
        ) : null}
      </>
    );
  }

  it.each([
    ['the first field', true, 'Name'],
    ['the heading, without a field', false, 'Add thing'],
  ])('focus moves in to %s, and back to the opener on Escape', (_what, field, focused) => {
    render(<Opener field={field} />);
    const opener = screen.getByText('open');
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('dialog', { name: 'Add thing' });
    expect(dialog.tagName).toBe('DIALOG');
    expect(dialog.hasAttribute('open')).toBe(true);
    const active = document.activeElement as HTMLElement;
    expect(active.getAttribute('aria-label') ?? active.textContent).toBe(focused);
    fireEvent.keyDown(active, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('Escape closes the top dialog only, and focus goes back into the one beneath', () => {
    render(<Opener field />);
    fireEvent.click(screen.getByText('open'));
    const more = screen.getByText('more');
    more.focus();
    fireEvent.click(more);
    expect(document.activeElement).toBe(screen.getByLabelText('Inner field'));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog', { name: 'Inner' })).toBeNull();
    expect(screen.getByRole('dialog', { name: 'Add thing' })).toBeTruthy();
    expect(document.activeElement).toBe(more);
  });

  it('Enter in a one-line field presses the main button; in a form it is left to the form', () => {
    const saved = vi.fn();
    render(<Opener field onSave={saved} />);
    fireEvent.click(screen.getByText('open'));
    fireEvent.keyDown(screen.getByLabelText('Name'), { key: 'Enter' });
    expect(saved).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(screen.getByLabelText('Name'), { key: 'Enter', shiftKey: true });
    expect(saved).toHaveBeenCalledTimes(1);
  });
});

describe('grid keys', () => {
  it.each([
    ['ArrowDown', 0, 1],
    ['ArrowDown', 9, 9],
    ['ArrowUp', 0, 0],
    ['ArrowUp', 5, 4],
    ['Home', 7, 0],
    ['End', 2, 9],
    ['PageDown', 2, 6],
    ['PageDown', 8, 9],
    ['PageUp', 3, 0],
    ['PageUp', 9, 5],
    ['a', 3, null],
  ])('%s from row %i of 10 (4 a page) goes to %s', (key, from, to) => expect(gridMove(key, from, 10, 4)).toBe(to));

  it('an empty grid moves nowhere', () => expect(gridMove('End', 0, 0, 4)).toBeNull());

  it('a table grid is one Tab stop; arrows, Home/End move it; Space, Enter and Shift+F10 act on the row; Right and Left walk its buttons', () => {
    const rows = ['a', 'b', 'c', 'd'];
    const did: string[] = [];
    render(
      <Table
        label="Letters"
        rows={rows}
        rowKey={(r) => r}
        columns={[
          { head: 'Letter', cell: (r) => r },
          {
            label: 'Actions',
            cell: (r) => (
              <>
                <button onClick={() => did.push(`edit ${r}`)}>Edit {r}</button>
                <button>Drop {r}</button>
              </>
            ),
          },
        ]}
        grid={{ onSelect: (r) => did.push(`select ${r}`), onEnter: (r) => did.push(`open ${r}`), onMenu: (r) => did.push(`menu ${r}`) }}
      />,
    );
    // The rows' buttons are no Tab stops: the grid is one.
    expect(screen.getAllByRole('button').map((b) => b.tabIndex)).toEqual(new Array(8).fill(-1));
    expect(screen.getByRole('grid', { name: 'Letters' })).toBeTruthy();
    const body = () => screen.getAllByRole('row').slice(1);
    expect(body().map((r) => r.tabIndex)).toEqual([0, -1, -1, -1]);
    body()[0].focus();
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(document.activeElement).toBe(body()[3]);
    expect(body().map((r) => r.tabIndex)).toEqual([-1, -1, -1, 0]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key: ' ' });
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    fireEvent.keyDown(document.activeElement!, { key: 'F10', shiftKey: true });
    fireEvent.keyDown(document.activeElement!, { key: 'Home' });
    fireEvent.keyDown(document.activeElement!, { key: 'ContextMenu' });
    expect(did).toEqual(['select c', 'open c', 'menu c', 'menu a']);
    // Right into the row's buttons and on, Left back to the row, Down from a button to the next row.
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Edit a' }));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Drop a' }));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowLeft' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowLeft' });
    expect(document.activeElement).toBe(body()[0]);
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(body()[1]);
    expect(did.slice(4)).toEqual([]);
  });
});

describe('announcements', () => {
  it('toasts and announcements land in the polite region, refusals in the assertive one', () => {
    function Say() {
      const toast = useToast();
      return (
        <>
          <button onClick={() => toast.push('Saved', 'ok')}>ok</button>
          <button onClick={() => toast.push('Refused', 'bad')}>bad</button>
          <button onClick={() => announce('Ping: 5/5 received')}>said</button>
        </>
      );
    }
    render(
      <ToastProvider>
        <Say />
      </ToastProvider>,
    );
    const polite = document.querySelector('[aria-live="polite"]')!;
    const assertive = document.querySelector('[aria-live="assertive"]')!;
    expect(document.querySelectorAll('[aria-live]')).toHaveLength(2);
    fireEvent.click(screen.getByText('ok'));
    fireEvent.click(screen.getByText('said'));
    fireEvent.click(screen.getByText('bad'));
    expect(polite.textContent).toBe('SavedPing: 5/5 received');
    expect(assertive.textContent).toBe('Refused');
  });
});

describe('pick list', () => {
  it('filters by any word and selects all that the filter shows, keeping what was picked', () => {
    const items = [
      { id: '1', text: 'web-1 10.0.0.1', name: 'web-1' },
      { id: '2', text: 'web-2 10.0.0.2', name: 'web-2' },
      { id: '3', text: 'db-1 10.0.0.3', name: 'db-1' },
    ];
    function Picker() {
      const [ids, setIds] = useState<string[]>(['3']);
      return (
        <>
          <PickList items={items} selected={ids} onChange={setIds} noun="servers" render={(x) => x.name} />
          <output>{[...ids].sort().join(',')}</output>
        </>
      );
    }
    render(<Picker />);
    fireEvent.change(screen.getByRole('searchbox', { name: 'Filter servers' }), { target: { value: 'WEB' } });
    expect(screen.getAllByRole('checkbox')).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: 'Select all' }));
    expect(screen.getByRole('status').textContent).toBe('1,2,3');
    fireEvent.click(screen.getByRole('button', { name: 'Select all' }));
    expect(screen.getByRole('status').textContent).toBe('3');
    expect(matches('db-1 10.0.0.3', '10.0 db')).toBe(true);
  });
});
