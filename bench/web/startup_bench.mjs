// Start-up and memory of the real program: time from the exec of `orvane --automation`
// to the page's first-screen mark (two frames after the shell is in the document), with 10,000 seeded meetings and, as the
// reference measured in the same run, with none; then the PSS of the program's processes
// (the program and the web engine's processes behind its three windows) with the shell
// loaded.
//
//   node bench/web/startup_bench.mjs [runs]      (ORVANE_BINARY, ORVANE_SEED_BINARY as for tests/e2e)
//
// Runs under Xvfb through the screen-test harness; needs `cd tests/e2e && npm ci` first.
// Prints one line per run (wall time, the page's navigation start, the CPU time the
// processes had used by the painted frame, PSS and CPU per process) and a summary with the
// medians, the ratio of the seeded start to the empty one, and the targets (under 1 s,
// under 300 MB PSS). As the floor beneath both figures it times the web engine alone
// (bench/web/engine_floor: one bare web view set up like the program's, a page of a few
// bytes) from its spawn to its first painted frame, the same number of times. Both are
// traced (ORVANE_STARTUP_TRACE, util/startup_trace.h): a table gives the median of each
// phase of the start for the program and for the floor, and the files served twice.

import { readFileSync, readdirSync } from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeBackend } from '../../tests/e2e/fake_backend.js';
import { startProgram } from '../../tests/e2e/harness.js';
import { floorStart, readStartupMarks } from './engine_floor.mjs';

const MEETINGS = 10000;
const runs = Number(process.argv[2] ?? 5);
const ticksPerSecond = 100; // USER_HZ on Linux

const session = { user_id: 'user-bench', email: 'bench@example.com', name: 'Bench User' };

function stat(pid) {
  const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return {
    comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')),
    ppid: Number(fields[1]),
    cpuTicks: Number(fields[11]) + Number(fields[12]), // user + system
    start: Number(fields[19]),
  };
}

function processes() {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      out.push({ pid: Number(name), ...stat(name) });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// The program's process (a child of the driver) and its descendants.
function programTree(driverPid) {
  const all = processes();
  const root = all.find((p) => p.ppid === driverPid && p.comm === 'orvane');
  if (!root) throw new Error('no orvane process under WebKitWebDriver');
  const tree = [root];
  for (let i = 0; i < tree.length; i++) tree.push(...all.filter((p) => p.ppid === tree[i].pid));
  return tree;
}

// Wall-clock milliseconds of a process's exec, from its start in clock ticks since boot.
function execTimeMs(proc) {
  const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootMs = Date.now() - uptime * 1000;
  return bootMs + (proc.start / ticksPerSecond) * 1000;
}

function pssKb(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+) kB/m.exec(text)[1]);
}

// The page's own account of its start, once it has marked its first screen (the mark the
// main page sets two frames after the shell or the sign-in screen is in the document):
// the mark, its navigation's steps, and whether the shell is what it drew.
const READ_PAGE = `
  const mark = performance.getEntriesByName('first-screen')[0];
  if (!mark) return null;
  const n = performance.getEntriesByType('navigation')[0];
  const at = (ms) => performance.timeOrigin + ms;
  return { origin: performance.timeOrigin, painted: at(mark.startTime), response: at(n.responseEnd),
           dcl: at(n.domContentLoadedEventEnd), shell: document.querySelector('[data-shell]') !== null };`;

// The steps of a start, in the order they happen: each phase runs from the step before it. The native
// steps come from the start-up marks (util/startup_trace.h); "index" (the scheme's answer
// to the page's address), "response" and "dom" only the program has.
const STEPS = [
  ['main', 'exec to main'],
  ['desktop', 'shell options (assets, automation settings)'],
  ['context', 'log file, configuration, commands'],
  ['gtk-init', 'GTK and the display'],
  ['web-context', 'web context and shell set-up'],
  ['shown main', 'main window and view made, load asked for, shown'],
  ['drawn main', "window's first frame (UI process)"],
  ['load-started main', 'web process up, load started'],
  ['navigation', 'navigation start (page clock)'],
  ['request /index.html', 'index.html asked for'],
  ['load-committed main', 'load committed (UI process)'],
  ['response', 'index.html reaches the page'],
  ['dom', 'DOMContentLoaded ended'],
  ['painted', 'first screen painted'],
];

// The services answer from the fake backend on 127.0.0.1, as in the screen tests.
const fake = await startFakeBackend();
const settingsDir = mkdtempSync(join(tmpdir(), 'orvane-bench-'));
// One cache folder for every start, warmed by a first start that is not counted: a user's
// font and shader caches exist already, and building them anew costs seconds.
const env = {
  ORVANE_AUTOMATION_CONFIG: fake.settingsFile(settingsDir, { analytics: false }),
  XDG_CACHE_HOME: join(settingsDir, 'cache'),
};

let traceCount = 0;

async function oneStart(meetings) {
  const seed = meetings > 0 ? { session, generate_meetings: meetings } : { session };
  const trace = join(settingsDir, `trace-${++traceCount}`);
  const program = await startProgram({ seed, env: { ...env, ORVANE_STARTUP_TRACE: trace } });
  try {
    const { driver } = program;
    await driver.switchTo().window(program.handles.main);
    const page = await driver.wait(() => driver.executeScript(READ_PAGE), 30000);
    if (!page.shell) throw new Error('the first screen drawn was not the shell');
    const driverPid = program.driverPid();
    const tree = programTree(driverPid);
    const startedMs = execTimeMs(tree[0]);
    // Memory once the shell is loaded and settled.
    await new Promise((r) => setTimeout(r, 2000));
    const pss = tree.map((p) => ({ comm: p.comm, kb: pssKb(p.pid), cpuMs: (p.cpuTicks / ticksPerSecond) * 1000 }));
    // CPU time the processes had spent by then: on a busy machine the wall time above
    // mostly measures waiting for a core.
    const cpuMs = (tree.reduce((sum, p) => sum + p.cpuTicks, 0) / ticksPerSecond) * 1000;
    const { marks, cpu } = readStartupMarks(trace);
    const steps = { exec: startedMs, navigation: page.origin, response: page.response, dom: page.dcl, painted: page.painted };
    for (const [step] of STEPS) if (marks.has(step)) steps[step] = marks.get(step);
    // The main page's requests: the small windows' pages load only after its first screen.
    const served = [];
    for (const line of readFileSync(trace, 'utf8').split('\n')) {
      if (/^load-uri (?!main )/.test(line)) break;
      const m = /^request (\S+) /.exec(line);
      if (m) served.push(m[1]);
    }
    const twice = [...new Set(served.filter((p, i) => served.indexOf(p) !== i))];
    return { ms: page.painted - startedMs, pageMs: page.origin - startedMs, cpuMs, pss, steps, cpu, twice };
  } finally {
    await program.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

await oneStart(0);
const seeded = [];
const empty = [];
const seededStarts = [];
const emptyStarts = [];
const pssTotals = [];
const floor = [];
// The floor between the program's starts, so that a change of the machine's load meets both.
async function floorOnce() {
  const f = await floorStart();
  const steps = { exec: f.spawnedAt, navigation: f.spawnedAt + f.navigationMs, painted: f.spawnedAt + f.ms };
  for (const [step] of STEPS) if (f.marks.has(step)) steps[step] = f.marks.get(step);
  floor.push({ ms: f.ms, steps, cpu: f.cpu });
}
for (let i = 0; i < runs; i++) {
  const a = await oneStart(0);
  await floorOnce();
  const b = await oneStart(MEETINGS);
  empty.push(a.ms);
  seeded.push(b.ms);
  emptyStarts.push(a);
  seededStarts.push(b);
  const total = b.pss.reduce((s, p) => s + p.kb, 0);
  pssTotals.push(total);
  console.log(
    `run ${i + 1}: empty ${a.ms.toFixed(0)} ms (page from ${a.pageMs.toFixed(0)}, CPU ${a.cpuMs.toFixed(0)}), ` +
      `${MEETINGS} meetings ${b.ms.toFixed(0)} ms (page from ${b.pageMs.toFixed(0)}, CPU ${b.cpuMs.toFixed(0)}); ` +
      `PSS ${(total / 1024).toFixed(1)} MB (${b.pss.map((p) => `${p.comm} ${(p.kb / 1024).toFixed(1)} MB, CPU ${p.cpuMs.toFixed(0)} ms`).join('; ')})`,
  );
}
console.log(`engine alone (a bare web view, a page of a few bytes), spawn to painted: ${floor.map((f) => f.ms.toFixed(0)).join(', ')} ms`);

// Each phase's median over the runs: from the last step before it that the start has.
function phases(starts) {
  const rows = [];
  for (let k = 0; k < STEPS.length; k++) {
    const [step] = STEPS[k];
    const spans = [];
    const ats = [];
    for (const { steps } of starts) {
      if (steps[step] === undefined) continue;
      let prev = 'exec';
      for (let j = k - 1; j >= 0; j--) if (steps[STEPS[j][0]] !== undefined) { prev = STEPS[j][0]; break; }
      spans.push(steps[step] - steps[prev]);
      ats.push(steps[step] - steps.exec);
    }
    rows.push(spans.length ? { span: median(spans), at: median(ats) } : null);
  }
  return rows;
}
const cell = (r) => (r ? `${r.span.toFixed(0).padStart(5)} (at ${r.at.toFixed(0).padStart(4)})` : '        -       ');
const table = [phases(seededStarts), phases(emptyStarts), phases(floor)];
console.log(`phases, median ms (and ms after exec): ${MEETINGS} meetings | empty | engine alone`);
STEPS.forEach(([step, what], k) => console.log(`  ${what.padEnd(50)} ${table.map((t) => cell(t[k])).join(' | ')}`));
// CPU time: on a loaded machine the wall time of a phase is mostly waiting for a core.
const cpuAt = (starts, step) => {
  const xs = starts.map((r) => r.cpu.get(step)).filter((x) => x !== undefined);
  return xs.length ? median(xs).toFixed(0).padStart(4) : '   -';
};
console.log(`CPU ms of the program's own process by: ${['main', 'gtk-init', 'web-context', 'shown main', 'load-started main'].map((step) => `${step} ${cpuAt(seededStarts, step)} (alone ${cpuAt(floor, step)})`).join(', ')}`);
const twice = [...new Set([...seededStarts, ...emptyStarts].flatMap((r) => r.twice))];
console.log(`files the scheme served twice in one start: ${twice.length ? twice.join(', ') : 'none'}`);
const f = median(floor.map((x) => x.ms));
const s = median(seeded);
const e = median(empty);
const m = median(pssTotals) / 1024;
console.log(`exec to painted shell, median of ${runs}: ${s.toFixed(0)} ms with ${MEETINGS} meetings, ${e.toFixed(0)} ms empty, ratio ${(s / e).toFixed(2)}; target under 1000 ms: ${s < 1000 ? 'met' : 'missed'}`);
console.log(`the engine alone, median of ${runs}: ${f.toFixed(0)} ms; the program's own share of the seeded start: ${(s - f).toFixed(0)} ms`);
console.log(`PSS of the program's processes with the shell loaded, median: ${m.toFixed(1)} MB; target under 300 MB: ${m < 300 ? 'met' : 'missed'}`);
await fake.close();
rmSync(settingsDir, { recursive: true, force: true });
