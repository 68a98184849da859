// The all-meetings list at a library's size, in the real program under Xvfb (not run by
// CTest):
//
//   cd tests/e2e && npm ci && cd ../.. && node bench/web/meeting_list_bench.mjs [seconds]
//
// (ORVANE_BINARY, ORVANE_SEED_BINARY as for the screen tests). With 10,000 seeded meetings
// it measures, in one run:
// - the floor: the home view left alone, its web process's CPU (percent of one core over
//   `seconds`, 25 by default) and private memory;
// - All notes opened, then "Show more" pressed until every meeting is shown: each press from
//   the click to the longer list drawn (two frames after the list's height changed), and the
//   longest frame in that time;
// - the list left alone with every row shown: CPU and private memory as on the home view,
//   then the longest frame and the frames over 100 ms in another `seconds`;
// - the private memory once back on the home view.
// Targets: no frame over 100 ms while the list sits open, under 250 MB private memory with
// every meeting shown, each press about what the first costs.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startFakeBackend } from '../../tests/e2e/fake_backend.js';
import { inPage, startProgram, waitInPage } from '../../tests/e2e/harness.js';
import { percentOver, privateMb, webProcesses } from './web_process.mjs';

const MEETINGS = 10000;
const seconds = Number(process.argv[2] ?? 25);
const TARGET_FRAME_MS = 100;
const TARGET_MB = 250;

// Presses "Show more" and answers when the longer list has been drawn: the scroll box's
// height changes with the rows the list holds, drawn or not, then two frames.
const PRESS = `
  const done = arguments[arguments.length - 1];
  const box = document.querySelector('[data-scroll-box]');
  const button = document.querySelector('[data-action="show-more"]');
  if (!button) return done(null);
  const height = box.scrollHeight;
  const t0 = performance.now();
  let last = t0, worst = 0;
  const frame = () => {
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
  };
  button.click();
  const poll = () => {
    frame();
    if (box.scrollHeight !== height) {
      requestAnimationFrame(() => { frame(); requestAnimationFrame(() => { frame(); done({ ms: performance.now() - t0, worst }); }); });
    } else if (performance.now() - t0 > 120000) {
      done({ ms: NaN, worst });
    } else {
      requestAnimationFrame(poll);
    }
  };
  requestAnimationFrame(poll);`;

// Frame gaps from now on, until read.
const WATCH_FRAMES = `
  const f = (window.__frames = { worst: 0, over: 0, frames: 0, last: performance.now(), stop: false });
  const tick = () => {
    const now = performance.now();
    const gap = now - f.last;
    f.worst = Math.max(f.worst, gap);
    if (gap > ${TARGET_FRAME_MS}) f.over++;
    f.frames++;
    f.last = now;
    if (!f.stop) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;
const READ_FRAMES = `
  const f = window.__frames;
  f.stop = true;
  return { worst: Math.max(f.worst, performance.now() - f.last), over: f.over, frames: f.frames };`;

const sleep = (s) => new Promise((r) => setTimeout(r, s * 1000));
const f1 = (x) => x.toFixed(1);
const median = (l) => [...l].sort((a, b) => a - b)[Math.floor(l.length / 2)];

const fake = await startFakeBackend();
const home = mkdtempSync(join(tmpdir(), 'orvane-bench-list-'));
let program;
try {
  program = await startProgram({
    home,
    keepHome: true,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) },
    seed: { session: { user_id: 'user-bench', email: 'bench@example.com', name: 'Bench User' }, generate_meetings: MEETINGS },
  });
  const { driver } = program;
  await driver.manage().setTimeouts({ script: 180000 });
  await waitInPage(program, 'main', `return document.querySelector('[data-view-frame="home"] [data-meeting-row]')`, 'the home view');
  const pids = webProcesses(home);
  if (pids.length === 0) throw new Error('no web process of this run found');
  await sleep(5);
  const homeCpu = await percentOver(pids, seconds);
  const homeMb = privateMb(pids);
  console.log(`floor, home view left alone: ${f1(homeCpu)} % of one core, ${f1(homeMb)} MB private (web process ${pids.join(', ')})`);

  await inPage(program, 'main', `document.querySelector('[data-nav="all-notes"]').click()`);
  await waitInPage(program, 'main', `return document.querySelector('[data-view-frame="meetings"] [data-action="show-more"]')`, 'All notes');
  const presses = [];
  for (;;) {
    const press = await driver.executeAsyncScript(PRESS);
    if (!press) break;
    if (Number.isNaN(press.ms)) throw new Error(`press ${presses.length + 1} drew nothing in 120 s`);
    presses.push(press);
    const rows = (presses.length + 1) * 200;
    if (presses.length === 1 || presses.length % 10 === 0 || rows >= MEETINGS)
      console.log(`press ${presses.length} (to ${Math.min(rows, MEETINGS)} rows): ${f1(press.ms)} ms to drawn, longest frame ${f1(press.worst)} ms`);
  }
  const held = await inPage(program, 'main', `return document.querySelector('[data-scroll-box]').scrollHeight`);
  const ms = presses.map((p) => p.ms);
  console.log(
    `${presses.length} presses: first ${f1(ms[0])} ms, median ${f1(median(ms))} ms, last ${f1(ms[ms.length - 1])} ms, ` +
      `slowest ${f1(Math.max(...ms))} ms; longest frame ${f1(Math.max(...presses.map((p) => p.worst)))} ms; list height ${held} px`,
  );

  await sleep(5);
  const openCpu = await percentOver(pids, seconds);
  const openMb = privateMb(pids);
  await inPage(program, 'main', WATCH_FRAMES);
  await sleep(seconds);
  const frames = await inPage(program, 'main', READ_FRAMES);
  console.log(
    `every meeting shown, left alone: ${f1(openCpu)} % of one core (${f1(openCpu / Math.max(homeCpu, 0.01))}x the floor), ` +
      `${f1(openMb)} MB private (${f1(openMb - homeMb)} MB above the floor); ` +
      `longest frame ${f1(frames.worst)} ms, ${frames.over} frames over ${TARGET_FRAME_MS} ms in ${seconds} s (${frames.frames} frames)`,
  );

  await inPage(program, 'main', `document.querySelector('[data-nav="home"]').click()`);
  await waitInPage(program, 'main', `return document.querySelector('[data-view-frame="home"]')`, 'home again');
  await sleep(5);
  console.log(`back on the home view: ${f1(privateMb(pids))} MB private`);

  const met = frames.worst <= TARGET_FRAME_MS && openMb < TARGET_MB;
  console.log(`targets (no frame over ${TARGET_FRAME_MS} ms while open, under ${TARGET_MB} MB private): ${met ? 'met' : 'NOT met'}`);
  process.exitCode = met ? 0 : 1;
} finally {
  await program?.stop();
  await fake.close();
  rmSync(home, { recursive: true, force: true });
}
