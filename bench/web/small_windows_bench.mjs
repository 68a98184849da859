// How fast the two small windows appear when asked for, in the real program: the time
// from the request to the first frame the window's page draws once shown.
//
//   node bench/web/small_windows_bench.mjs [runs]   (ORVANE_BINARY, ORVANE_SEED_BINARY as for tests/e2e)
//
// Runs under Xvfb through the screen-test harness; needs `cd tests/e2e && npm ci` first.
// Per start it measures, with the windows made and loaded (a few seconds after the start):
//   pill    the main page invokes pill_show (the recording's start) with the main window
//           hidden, as it is while the user is elsewhere;
//   popup   the main page sends the popup a detected call and shows it, the two shell
//           operations the call detector's offer makes (the detector itself asks only
//           every 2 s);
// Prints each run and the medians. Both pages run in one web process, so their clocks
// (performance.timeOrigin + now) compare.

import { startProgram } from '../../tests/e2e/harness.js';
import { startFakeBackend } from '../../tests/e2e/fake_backend.js';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const runs = Number(process.argv[2] ?? 7);
const session = { user_id: 'user-bench', email: 'bench@example.com', name: 'Bench User' };

// In a hidden small window's page: the time of the first frame drawn after the page next
// becomes visible.
const WATCH_SHOWN = `
  window.__shownAt = undefined;
  const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    window.__shownAt = performance.timeOrigin + performance.now();
  }));
  document.addEventListener('visibilitychange', function seen() {
    if (document.visibilityState !== 'visible') return;
    document.removeEventListener('visibilitychange', seen);
    drawn();
  });`;

// In the main page: posts `request` and gives the time just before.
const REQUEST = `
  const at = performance.timeOrigin + performance.now();
  window.webkit.messageHandlers.orvane.postMessage(arguments[0]);
  return at;`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function inWindow(program, label, script, ...args) {
  await program.driver.switchTo().window(program.handles[label]);
  return program.driver.executeScript(script, ...args);
}

async function shownAfter(program, label, requestedAt) {
  await program.driver.switchTo().window(program.handles[label]);
  const at = await program.driver.wait(() => program.driver.executeScript('return window.__shownAt'), 15000, `${label} drawn`);
  return at - requestedAt;
}

const fake = await startFakeBackend();
const settingsDir = mkdtempSync(join(tmpdir(), 'orvane-bench-'));
const env = {
  ORVANE_AUTOMATION_CONFIG: fake.settingsFile(settingsDir, { analytics: false }),
  XDG_CACHE_HOME: join(settingsDir, 'cache'),
};

async function oneStart() {
  const program = await startProgram({ seed: { session }, env });
  try {
    await inWindow(program, 'main', `return document.querySelector('main')?.dataset.state`);
    await sleep(3000); // settled: both windows made and loaded
    await inWindow(program, 'recording-pill', `window.webkit.messageHandlers.orvane.postMessage({ op: 'window', action: 'hide' })`);
    await inWindow(program, 'main', `window.webkit.messageHandlers.orvane.postMessage({ op: 'window', action: 'hide' })`);
    await program.driver.switchTo().window(program.handles['recording-pill']);
    await program.driver.wait(() => program.driver.executeScript(`return document.visibilityState === 'hidden'`), 10000, 'pill hidden');
    await inWindow(program, 'recording-pill', WATCH_SHOWN);
    const pillAt = await inWindow(program, 'main', REQUEST, { op: 'invoke', cmd: 'pill_show', args: {} });
    const pill = await shownAfter(program, 'recording-pill', pillAt);

    await program.driver.switchTo().window(program.handles['meeting-detect']);
    await program.driver.wait(() => program.driver.executeScript(`return document.visibilityState === 'hidden'`), 10000, 'popup hidden');
    await inWindow(program, 'meeting-detect', WATCH_SHOWN);
    const popupAt = await inWindow(
      program,
      'main',
      `const at = performance.timeOrigin + performance.now();
       const post = (r) => window.webkit.messageHandlers.orvane.postMessage(r);
       post({ op: 'emit_to', target: 'meeting-detect', event: 'detect-payload', payload: { kind: 'mic', label: 'Zoom', title: null } });
       post({ op: 'window', action: 'show', label: 'meeting-detect' });
       return at;`,
    );
    const popup = await shownAfter(program, 'meeting-detect', popupAt);
    const card = await inWindow(program, 'meeting-detect', `return !!document.querySelector('[data-action="record"]')`);
    if (!card) throw new Error('the popup shows no offer');
    return { pill, popup };
  } finally {
    await program.stop();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
await oneStart(); // warms the cache folder
const all = [];
for (let i = 0; i < runs; i++) {
  const r = await oneStart();
  all.push(r);
  console.log(
    `run ${i + 1}: pill ${r.pill.toFixed(0)} ms, popup ${r.popup.toFixed(0)} ms`,
  );
}
console.log(
  `request to drawn, median of ${runs}: pill ${median(all.map((r) => r.pill)).toFixed(0)} ms, popup ` +
    `${median(all.map((r) => r.popup)).toFixed(0)} ms`,
);
await fake.close();
rmSync(settingsDir, { recursive: true, force: true });
