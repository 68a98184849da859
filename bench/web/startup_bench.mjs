// Start-up and memory of the real program: time from the exec of `orvane --automation`
// to the first frame painted with the main shell, with 10,000 seeded meetings and, as the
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
// bytes) from its spawn to its first painted frame, the same number of times.

import { readFileSync, readdirSync } from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeBackend } from '../../tests/e2e/fake_backend.js';
import { startProgram } from '../../tests/e2e/harness.js';
import { floorStartMs } from './engine_floor.mjs';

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

// Installed in the page as early as the harness reaches it: the page-clock time of the
// first frame drawn after the shell appeared.
const WATCH_SHELL = `
  if (!window.__bench) {
    window.__bench = {};
    const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => {
      window.__bench.painted = performance.timeOrigin + performance.now();
    }));
    if (document.querySelector('[data-shell]')) {
      window.__bench.late = true;
      painted();
    } else {
      new MutationObserver((_, observer) => {
        if (!document.querySelector('[data-shell]')) return;
        observer.disconnect();
        painted();
      }).observe(document, { childList: true, subtree: true });
    }
  }`;

// The services answer from the fake backend on 127.0.0.1, as in the screen tests.
const fake = await startFakeBackend();
const settingsDir = mkdtempSync(join(tmpdir(), 'orvane-bench-'));
// One cache folder for every start, warmed by a first start that is not counted: a user's
// font and shader caches exist already, and building them anew costs seconds.
const env = {
  ORVANE_AUTOMATION_CONFIG: fake.settingsFile(settingsDir, { analytics: false }),
  XDG_CACHE_HOME: join(settingsDir, 'cache'),
};

async function oneStart(meetings) {
  const seed = meetings > 0 ? { session, generate_meetings: meetings } : { session };
  const program = await startProgram({
    seed,
    env,
    onWindow: (label, driver) => (label === 'main' ? driver.executeScript(WATCH_SHELL) : undefined),
  });
  try {
    const { driver } = program;
    await driver.switchTo().window(program.handles.main);
    const bench = await driver.wait(
      () => driver.executeScript('return window.__bench.painted && { ...window.__bench, origin: performance.timeOrigin }'),
      30000,
    );
    const driverPid = program.driverPid();
    const tree = programTree(driverPid);
    const startedMs = execTimeMs(tree[0]);
    // Memory once the shell is loaded and settled.
    await new Promise((r) => setTimeout(r, 2000));
    const pss = tree.map((p) => ({ comm: p.comm, kb: pssKb(p.pid), cpuMs: (p.cpuTicks / ticksPerSecond) * 1000 }));
    // CPU time the processes had spent by then: on a busy machine the wall time above
    // mostly measures waiting for a core.
    const cpuMs = (tree.reduce((sum, p) => sum + p.cpuTicks, 0) / ticksPerSecond) * 1000;
    return { ms: bench.painted - startedMs, pageMs: bench.origin - startedMs, cpuMs, late: bench.late === true, pss };
  } finally {
    await program.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

await oneStart(0);
const seeded = [];
const empty = [];
const pssTotals = [];
for (let i = 0; i < runs; i++) {
  const a = await oneStart(0);
  const b = await oneStart(MEETINGS);
  empty.push(a.ms);
  seeded.push(b.ms);
  const total = b.pss.reduce((s, p) => s + p.kb, 0);
  pssTotals.push(total);
  console.log(
    `run ${i + 1}: empty ${a.ms.toFixed(0)} ms (page from ${a.pageMs.toFixed(0)}, CPU ${a.cpuMs.toFixed(0)}), ` +
      `${MEETINGS} meetings ${b.ms.toFixed(0)} ms (page from ${b.pageMs.toFixed(0)}, CPU ${b.cpuMs.toFixed(0)})${a.late || b.late ? ' (shell seen late: upper bound)' : ''}; ` +
      `PSS ${(total / 1024).toFixed(1)} MB (${b.pss.map((p) => `${p.comm} ${(p.kb / 1024).toFixed(1)} MB, CPU ${p.cpuMs.toFixed(0)} ms`).join('; ')})`,
  );
}
const floor = [];
for (let i = 0; i < runs; i++) floor.push(await floorStartMs());
console.log(`engine alone (a bare web view, a page of a few bytes), spawn to painted: ${floor.map((ms) => ms.toFixed(0)).join(', ')} ms`);
const s = median(seeded);
const e = median(empty);
const m = median(pssTotals) / 1024;
console.log(`exec to painted shell, median of ${runs}: ${s.toFixed(0)} ms with ${MEETINGS} meetings, ${e.toFixed(0)} ms empty, ratio ${(s / e).toFixed(2)}; target under 1000 ms: ${s < 1000 ? 'met' : 'missed'}`);
console.log(`the engine alone, median of ${runs}: ${median(floor).toFixed(0)} ms; the program's own share of the seeded start: ${(s - median(floor)).toFixed(0)} ms`);
console.log(`PSS of the program's processes with the shell loaded, median: ${m.toFixed(1)} MB; target under 300 MB: ${m < 300 ? 'met' : 'missed'}`);
await fake.close();
rmSync(settingsDir, { recursive: true, force: true });
