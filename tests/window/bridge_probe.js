// Run inside the real window by bridge.sh: a person registers through the
// page, then a terminal to the test sshd is opened from the Servers page and
// a command's output comes back as pushed events through the message handler
// into the page's own terminal. The outcome is left in
// window.__morvane_probe_result for the window to print.
(async () => {
  const SSHD = __SSHD__;
  const steps = [];
  const done = (ok, why) => {
    window.__morvane_probe_result = JSON.stringify({ ok, why: why || '', steps, form: window.__morvane_probe_form || null });
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, probe, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = probe();
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(50);
    }
  };
  const button = (text, root = document) => [...root.querySelectorAll('button')].find((b) => b.textContent.trim() === text);
  const field = (label) => {
    const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim() === label);
    if (!l) return null;
    return l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea, select');
  };
  const type = (label, value) => {
    const el = field(label);
    if (!el) throw new Error('no field ' + label);
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set;
    setter.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };

  // Calls of our own on the page's bridge, answered like the page's. The page
  // sets up its bridge at its first call, so ours goes on top only once the
  // page has signed in through it.
  const waiting = new Map();
  const sessions = [];
  const pushed = [];
  const wrapBridge = () => {
    const pageResolve = window.__morvane_resolve;
    window.__morvane_resolve = (id, ok, value) => {
      if (typeof value === 'string' && value.startsWith('term-') && ok) sessions.push(value);
      const w = waiting.get(id);
      if (w) {
        waiting.delete(id);
        return ok ? w.resolve(value) : w.reject(new Error(String(value)));
      }
      return pageResolve(id, ok, value);
    };
    const pageEvent = window.__morvane_event;
    window.__morvane_event = (name, payload) => {
      pushed.push(name);
      return pageEvent(name, payload);
    };
  };
  let nextId = 1e9;
  // Every wait here is bounded, so the probe always leaves a result for the window to print.
  const call = (cmd, args, ms = 60000) =>
    new Promise((resolve, reject) => {
      const id = ++nextId;
      const timer = setTimeout(() => {
        waiting.delete(id);
        reject(new Error('timed out waiting for the answer to ' + cmd));
      }, ms);
      waiting.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      window.webkit.messageHandlers.morvane.postMessage({ id, cmd, args });
    });

  try {
    (await until('the first screen', () => button('Register this machine'))).click();
    await until('the registration form', () => field('Confirm password'));
    type('Username', 'bridge-admin');
    type('Display name', 'Bridge Tester');
    type('Password', 'bridge-pass-1');
    type('Confirm password', 'bridge-pass-1');
    type('Organization name', 'Bridge Ops');
    button('Register', document.querySelector('form')).click();
    await until('the main menu', () => document.querySelector('aside[aria-label="Main menu"]'));
    steps.push('signed in through the page');
    wrapBridge();

    const state = await call('auth_state', {});
    if (!state || !state.currentUser || state.currentUser.username !== 'bridge-admin') throw new Error('auth_state answered ' + JSON.stringify(state));
    steps.push('a command answered through the handler');

    const auth = await call('add_auth', { input: { name: 'bridge sshd', kind: 'password', hint: SSHD.user, secret: SSHD.password } });
    await call('add_server', {
      input: { name: 'bridge-sshd', host: '127.0.0.1', tags: [], group: null, os: 'linux', source: 'manual', isSandbox: false, access: [{ protocol: 'ssh', port: SSHD.port, authId: auth.id }], metricSource: 'none', pollIntervalSec: 15 },
    });
    const entry = (name) => () => [...document.querySelectorAll('aside[aria-label="Main menu"] button, aside[aria-label="Main menu"] a')].find((b) => b.textContent.trim().startsWith(name));
    // The server was added behind the page's back: open the page afresh so it lists it.
    (await until('the Logs entry', entry('Logs'))).click();
    (await until('the Servers entry', entry('Servers'))).click();
    (await until('the server on the Servers page', () => document.querySelector('[aria-label="bridge-sshd"]'))).click();
    const sessionId = await until('the terminal session', () => sessions[0], 40000);
    steps.push('the page opened a terminal');
    await until('the prompt', () => (document.querySelector('.xterm-rows')?.textContent || '').includes('$') || pushed.includes('term://data'), 20000);
    await call('write_terminal', { sessionId, data: 'echo bridge-$((6*7))\r' });
    await until('the output in the page’s terminal', () => (document.querySelector('.xterm-rows')?.textContent || '').includes('bridge-42'), 20000);
    steps.push('pushed output reached the page’s terminal');

    // A form as a person meets it: the page, not the toolkit, draws its
    // controls. Where they are and the colours the page gave them go to
    // smoke.sh, which compares a screenshot's pixels with them.
    (await until('the Logs entry', entry('Logs'))).click();
    (await until('the Servers entry', entry('Servers'))).click();
    (await until('the Add server button', () => button('Add server', document.querySelector('.page-head') || document))).click();
    const dialog = await until('the Add server dialog', () => document.querySelector('dialog[open], [role="dialog"]'));
    const boxes = await until('the checkboxes of the form', () => {
      const all = [...dialog.querySelectorAll('input[type="checkbox"]')];
      return all.some((b) => b.checked) && all.some((b) => !b.checked) ? all : null;
    });
    const unchecked = boxes.find((b) => !b.checked);
    const checked = boxes.find((b) => b.checked);
    const select = dialog.querySelector('select');
    const text = dialog.querySelector('input:not([type]), input[type="text"]');
    if (!select || !text) throw new Error('the form has no select or no text field');
    unchecked.scrollIntoView({ block: 'center' });
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const place = (el) => {
      const r = el.getBoundingClientRect();
      const inView = r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
      if (!inView) throw new Error(`a control lies outside the window: ${el.outerHTML.slice(0, 80)}`);
      const colour = getComputedStyle(el).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
      return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height), colour, appearance: getComputedStyle(el).appearance };
    };
    const form = { scale: window.devicePixelRatio, select: place(select), text: place(text), unchecked: place(unchecked), checked: place(checked) };
    if (Math.abs(form.select.h - form.text.h) > 1) throw new Error(`a select is ${form.select.h} px tall beside a ${form.text.h} px field`);
    steps.push('a form is on screen');
    window.__morvane_probe_form = form;
    done(true);
  } catch (e) {
    done(false, String(e && e.message ? e.message : e));
  }
})();
