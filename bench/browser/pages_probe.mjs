// Runs inside the page (as an init script, before the interface's own code):
// records input times, long tasks and Event Timing entries, and waits for a
// DOM condition frame by frame. `window.__bench` is what the bench reads.
export function installProbe() {
  const b = { inputs: [], longtasks: [], events: [], result: null };
  window.__bench = b;
  // The inputs whose handlers act: a click (its mouse-up) and a key press.
  for (const type of ['click', 'keydown']) addEventListener(type, (e) => b.inputs.push(e.timeStamp), true);
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.longtasks.push([e.startTime, e.duration]);
    }).observe({ type: 'longtask', buffered: true });
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) b.events.push([e.name, e.startTime, e.duration, e.interactionId ?? 0]);
    }).observe({ type: 'event', durationThreshold: 16, buffered: true });
  } catch {
    // An engine without these entry types leaves the lists empty.
  }

  // Laid out with a size and not hidden; a list that starts below the fold
  // still draws its first rows, so being in the window is not asked.
  const laidOut = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const literal = (t) => (t.includes('"') ? `'${t}'` : `"${t}"`);
  // A text is matched whole; { prefix } matches the start of one.
  const withText = (root, text) => {
    const test = typeof text === 'string' ? `normalize-space(.)=${literal(text)}` : `starts-with(normalize-space(.), ${literal(text.prefix)})`;
    const found = document.evaluate(`.//*[text()[${test}]]`, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    return Array.from({ length: found.snapshotLength }, (_, i) => found.snapshotItem(i));
  };
  const inRow = (el) => !!el.closest('tr, [role="row"]');
  const shown = (root, text, spec = {}) => withText(root, text).some((el) => laidOut(el) && (!spec.row || inRow(el)) && (!spec.notRow || !inRow(el)));
  const counted = (root, { contains, re, min }) => {
    const found = document.evaluate(`.//*[text()[contains(., ${literal(contains)})]]`, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (let i = 0; i < found.snapshotLength; i++) {
      const m = new RegExp(re).exec(found.snapshotItem(i).textContent);
      if (m && Number(m[1].replace(/\D/g, '')) >= min && laidOut(found.snapshotItem(i))) return true;
    }
    return false;
  };
  /** spec: { root, visible: [texts], hidden: [texts], row or notRow (where the visible texts stand), count: { contains, re, min } } */
  const holds = (spec) => {
    const root = (spec.root && document.querySelector(spec.root)) || null;
    if (!root) return false;
    if (!(spec.visible ?? []).every((t) => shown(root, t, spec))) return false;
    if ((spec.hidden ?? []).some((t) => shown(root, t))) return false;
    return !spec.count || counted(root, spec.count);
  };

  /**
   * Watches for `spec` after the next input: each frame after the DOM changed
   * (and at least every 250 ms) checks it, and the first frame it holds in
   * is the drawn time, taken before the check so the check costs nothing.
   */
  b.arm = (spec, timeoutMs) => {
    // A watch that outlived its bench step stops at the next frame instead of answering for this one.
    const watch = (b.watch = {});
    const since = b.inputs.length;
    let dirty = true;
    let checked = 0;
    b.result = null;
    const seen = new MutationObserver(() => (dirty = true));
    seen.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
    const began = performance.now();
    const frame = () => {
      if (b.watch !== watch) return seen.disconnect();
      const now = performance.now();
      const input = b.inputs[since];
      if (input !== undefined && (dirty || now - checked > 250)) {
        dirty = false;
        checked = now;
        if (holds(spec)) {
          b.result = { ms: now - input };
          seen.disconnect();
          return;
        }
      }
      if (now - began > timeoutMs) {
        b.result = { timeout: true, ms: now - (input ?? began) };
        seen.disconnect();
        return;
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  };
  b.holds = holds;

  /**
   * One click's latency: the worst of its click event to the first frame
   * after the handlers and the Event Timing durations of its pointer events
   * (each from its own input to the next paint).
   */
  b.clicks = [];
  b.clickWatch = () => {
    let down = null;
    addEventListener('pointerdown', (e) => (down = e.timeStamp), { capture: true, once: true });
    addEventListener('click', (e) => requestAnimationFrame(() => setTimeout(() => b.clicks.push({ down: down ?? e.timeStamp, up: e.timeStamp, framed: performance.now() - e.timeStamp }), 0)), { capture: true, once: true });
  };
  b.clickTimes = () => b.clicks.map(({ down, up, framed }) => Math.max(framed, ...b.events.filter((e) => e[1] >= down - 1 && e[1] <= up + 1).map((e) => e[2])));
}
