// Where a page's main thread and heap go, for whoever reads why a figure is
// what it is (MORVANE_BENCH_TRACE): a Chromium trace of the renderer's main
// thread summed by self time, a V8 processor profile summed by function, and
// a heap snapshot summed by constructor. Printed, never part of a figure.

const TRACE_CATEGORIES = 'devtools.timeline,disabled-by-default-devtools.timeline,toplevel,blink,loading,v8';

/** Starts a trace on `cdp`; the returned stop ends it and answers the main thread's events. */
export async function startTrace(cdp) {
  const events = [];
  const collect = (e) => events.push(...e.value);
  cdp.on('Tracing.dataCollected', collect);
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: TRACE_CATEGORIES, transferMode: 'ReportEvents' });
  return async () => {
    await cdp.send('Tracing.end');
    await complete;
    cdp.off('Tracing.dataCollected', collect);
    // Other pages of the browser have renderers of their own: the busiest renderer's main thread is the page's.
    const mains = new Set(events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
    const busy = new Map();
    for (const e of events) if (e.ph === 'X' && e.dur && e.name === 'RunTask' && mains.has(`${e.pid}:${e.tid}`)) busy.set(`${e.pid}:${e.tid}`, (busy.get(`${e.pid}:${e.tid}`) ?? 0) + e.dur);
    const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
    return events.filter((e) => e.ph === 'X' && e.dur && `${e.pid}:${e.tid}` === main).sort((x, y) => x.ts - y.ts || y.dur - x.dur);
  };
}

const where = (e) => ` ${e.args?.data?.type ?? e.args?.data?.functionName ?? ''} ${String(e.args?.data?.url ?? '').split('/').pop()}:${e.args?.data?.lineNumber ?? ''}`;

/** The main thread's events summed by self time (each less its children), the `top` largest, and the longest tasks' make-up. */
export function traceLines(mine, top = 30) {
  const self = new Map();
  const stack = [];
  for (const e of mine) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    const key = e.name + (e.name === 'FunctionCall' || e.name === 'TimerFire' || e.name === 'EventDispatch' ? where(e) : '');
    self.set(key, (self.get(key) ?? 0) + e.dur / 1000);
    if (stack.length) {
      const p = stack.at(-1);
      self.set(p.key, self.get(p.key) - e.dur / 1000);
    }
    stack.push({ ts: e.ts, dur: e.dur, key });
  }
  const lines = [...self].sort((a, b) => b[1] - a[1]).slice(0, top).map(([k, ms]) => `  ${ms.toFixed(0).padStart(7)} ms  ${k}`);
  const tasks = mine.filter((e) => e.name === 'RunTask');
  const busy = tasks.reduce((sum, t) => sum + t.dur / 1000, 0);
  lines.unshift(`  ${tasks.length} tasks, ${busy.toFixed(0)} ms in all${onThread(tasks)}`);
  for (const t of tasks.filter((e) => e.dur > 50_000).sort((x, y) => y.dur - x.dur).slice(0, 8)) {
    const kids = new Map();
    for (const e of mine) {
      if (e === t || e.ts < t.ts || e.ts + e.dur > t.ts + t.dur) continue;
      // A script's share says which script: its function and place.
      const key = e.name === 'FunctionCall' || e.name === 'TimerFire' ? e.name + where(e) : e.name;
      kids.set(key, (kids.get(key) ?? 0) + e.dur / 1000);
    }
    lines.push(`  long task ${(t.dur / 1000).toFixed(0)} ms${onThread([t])}: ${[...kids].sort((x, y) => y[1] - x[1]).slice(0, 6).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ')}`);
  }
  return lines;
}

// The processor time the thread had in `events` beside their wall time: a
// task far longer than its processor time waited for the processor, not for
// its own work (other programs on the same cores ran meanwhile).
function onThread(events) {
  if (!events.some((e) => e.tdur !== undefined)) return '';
  return ` (${(events.reduce((sum, e) => sum + (e.tdur ?? 0), 0) / 1000).toFixed(0)} ms on the processor)`;
}

/**
 * The main thread's time by what it was for (frames, timers, input, messages
 * from workers), each summed over the events that run directly in a task: a
 * line that says what a frame costs and how much of the thread the frames
 * leave to everything else.
 */
export function phaseLines(mine) {
  const phases = [
    ['frames', new Set(['WebFrameWidgetImpl::BeginMainFrame', 'WebFrameWidgetImpl::UpdateLifecycle', 'Commit'])],
    ['timers', new Set(['TimerBase::run'])],
    ['input', new Set(['EventHandler::handleMouseMoveEvent', 'EventHandler::handleMousePressEvent', 'EventHandler::handleMouseReleaseEvent', 'EventHandler::HitTestResultAtLocation'])],
    ['worker messages', new Set(['HandlePostMessage'])],
  ];
  const sums = new Map(phases.map(([name]) => [name, 0]));
  const onCpu = new Map(phases.map(([name]) => [name, 0]));
  let tasksOnCpu = 0;
  let frames = 0;
  let tasks = 0;
  let taskEnd = -1;
  const outer = [];
  for (const e of mine) {
    if (e.name === 'RunTask' && e.ts >= taskEnd) {
      tasks += e.dur / 1000;
      tasksOnCpu += (e.tdur ?? 0) / 1000;
      taskEnd = e.ts + e.dur;
      outer.length = 0;
    }
    while (outer.length && outer.at(-1) <= e.ts) outer.pop();
    if (e.name === 'WebFrameWidgetImpl::BeginMainFrame') frames++;
    // Only the outermost event of a phase counts: phases nest (a frame runs timers' microtasks).
    if (outer.length === 0) {
      const phase = phases.find(([, names]) => names.has(e.name));
      if (phase) {
        sums.set(phase[0], sums.get(phase[0]) + e.dur / 1000);
        onCpu.set(phase[0], onCpu.get(phase[0]) + (e.tdur ?? 0) / 1000);
        outer.push(e.ts + e.dur);
      }
    }
  }
  const parts = [...sums].map(([name, ms]) => `${name} ${ms.toFixed(0)} ms`);
  const each = (ms) => (frames ? (ms / frames).toFixed(1) : 'n/a');
  const lines = [`  tasks ${tasks.toFixed(0)} ms: ${parts.join(', ')}; ${frames} frames, ${each(sums.get('frames'))} ms each`];
  // Wall time counts the waits for a processor shared with other programs; the thread's own time does not.
  if (tasksOnCpu > 0) lines.push(`  on the processor ${tasksOnCpu.toFixed(0)} ms: ${[...onCpu].map(([name, ms]) => `${name} ${ms.toFixed(0)} ms`).join(', ')}; ${each(onCpu.get('frames'))} ms a frame`);
  return lines;
}

/** Starts V8's sampling profiler; the returned stop answers the `top` functions by self time. */
export async function startCpuProfile(cdp, top = 25) {
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return async () => {
    const { profile } = await cdp.send('Profiler.stop');
    await cdp.send('Profiler.disable');
    const self = new Map();
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const counts = new Map();
    for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
    const span = (profile.endTime - profile.startTime) / 1000;
    const each = profile.samples.length ? span / profile.samples.length : 0;
    for (const [id, n] of counts) {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
      self.set(key, (self.get(key) ?? 0) + n * each);
    }
    return [...self].sort((a, b) => b[1] - a[1]).slice(0, top).map(([k, ms]) => `  ${ms.toFixed(0).padStart(7)} ms  ${k}`);
  };
}

/** A heap snapshot summed by constructor (strings and code by their kind): the `top` largest by self size. */
export async function heapLines(cdp, top = 25) {
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on('HeapProfiler.addHeapSnapshotChunk', take);
  await cdp.send('HeapProfiler.enable');
  await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false, captureNumericValue: false });
  await cdp.send('HeapProfiler.disable');
  cdp.off('HeapProfiler.addHeapSnapshotChunk', take);
  const snap = JSON.parse(chunks.join(''));
  const fields = snap.snapshot.meta.node_fields;
  const types = snap.snapshot.meta.node_types[0];
  const [T, N, S] = ['type', 'name', 'self_size'].map((f) => fields.indexOf(f));
  const sums = new Map();
  let total = 0;
  for (let i = 0; i < snap.nodes.length; i += fields.length) {
    const type = types[snap.nodes[i + T]];
    const size = snap.nodes[i + S];
    total += size;
    const key = type === 'object' || type === 'closure' || type === 'native' ? `${snap.strings[snap.nodes[i + N]]} (${type})` : `(${type})`;
    const s = sums.get(key) ?? { size: 0, count: 0 };
    s.size += size;
    s.count++;
    sums.set(key, s);
  }
  const lines = [...sums].sort((a, b) => b[1].size - a[1].size).slice(0, top).map(([k, s]) => `  ${(s.size / 1048576).toFixed(2).padStart(7)} MB  ${String(s.count).padStart(8)} × ${k}`);
  lines.unshift(`  ${(total / 1048576).toFixed(1)} MB in the snapshot`);
  return lines;
}
