// Web process CPU while a meeting records with the live screen open, as a whole run of
// the real program (Xvfb, private sound server, fake backend), not run by CTest:
//
//   cd tests/e2e && npm ci && cd ../.. && node bench/web/web_cpu_recording.mjs [seconds]
//
// It measures the shared web process of the three windows twice in the same run: on the
// home view with nothing recording (the reference), then recording in silence, then
// recording with speech playing into both the system audio and the microphone, so both
// level groups move. It prints
// both as percent of one core, their ratio, and whether the recording stays under 2 %.
// Beneath them, the web engine alone (bench/web/engine_floor) showing nothing but the live
// screen's pulsing dot, stepped ten times a second as the live screen draws it and as a
// style animation: what one moving dot costs a web process on this machine.

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { startFakeBackend } from '../../tests/e2e/fake_backend.js';
import { inPage, startProgram } from '../../tests/e2e/harness.js';
import { DEFAULT_SINK, MIC_SINK, startPulse } from '../../tests/e2e/pulse.js';
import { startFloor } from './engine_floor.mjs';
import { percentOver, webProcesses } from './web_process.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const speech = join(root, 'tests', 'data', 'jfk.wav');
readFileSync(speech);
const seconds = Number(process.argv[2] ?? 30);
const TARGET_PERCENT = 2;

// The web process of `engine_floor <mode>`, measured as the program's is, after the same
// settling time.
async function floorPercent(mode, s) {
  const floor = await startFloor(mode);
  try {
    await new Promise((r) => setTimeout(r, 5000));
    const pids = webProcesses(floor.home);
    if (pids.length === 0) throw new Error(`no web process of engine_floor ${mode} found`);
    return await percentOver(pids, s);
  } finally {
    await floor.stop();
  }
}

const fake = await startFakeBackend();
const pulse = await startPulse();
const home = mkdtempSync(join(tmpdir(), 'orvane-bench-webcpu-'));
let program;
try {
  program = await startProgram({
    home,
    keepHome: true,
    env: { ...pulse.env, ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) },
    seed: { session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' } },
  });
  const { driver, handles } = program;
  await driver.switchTo().window(handles.main);
  await driver.wait(() => driver.executeScript(`return document.querySelector('main')?.dataset.state === 'app'`), 20000);
  const pids = webProcesses(home);
  if (pids.length === 0) throw new Error('no web process of this run found');
  // Let start-up work settle before the reference.
  await new Promise((r) => setTimeout(r, 5000));
  const idle = await percentOver(pids, seconds);

  await inPage(program, 'main', `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', ctrlKey: true }))`);
  await driver.wait(() => driver.executeScript(`return document.querySelector('[data-action=start]')`), 10000);
  await inPage(program, 'main', `document.querySelector('[data-action=start]').click()`);
  await driver.wait(() => driver.executeScript(`return document.querySelector('[data-recording-screen=live]')`), 20000);
  // Recording with nothing to hear: the clock, the pulsing dot and the level messages.
  await new Promise((r) => setTimeout(r, 3000));
  const silent = await percentOver(pids, seconds);
  let playing = true;
  const loop = async (sink) => {
    while (playing) await new Promise((ok) => pulse.play(speech, sink).process.once('exit', ok));
  };
  const players = [loop(DEFAULT_SINK), loop(MIC_SINK)];
  await driver.wait(
    () => driver.executeScript(`return [...document.querySelectorAll('[data-level-track]')].every((e) => e.dataset.active === 'true')`),
    20000,
  );
  const recording = await percentOver(pids, seconds);
  const screen = await inPage(program, 'main', `return document.querySelector('[data-recording-screen]')?.dataset.recordingScreen`);
  playing = false;
  await inPage(program, 'main', `document.querySelector('[data-action=stop]')?.click()`);
  await Promise.race([Promise.all(players), new Promise((r) => setTimeout(r, 15000))]);

  console.log(`web processes: ${pids.join(', ')}; ${seconds} s per measurement; screen during measurement: ${screen}`);
  console.log(`reference (home view, idle): ${idle.toFixed(2)} % of one core`);
  console.log(`recording, live screen, silence: ${silent.toFixed(2)} % of one core`);
  console.log(`recording, live screen, both tracks moving: ${recording.toFixed(2)} % of one core`);
  console.log(`ratio recording / reference: ${(recording / Math.max(idle, 0.01)).toFixed(2)}`);
  const steps = await floorPercent('dot-steps', seconds);
  const css = await floorPercent('dot-css', seconds);
  console.log(`the engine alone with only the pulsing dot: ${steps.toFixed(2)} % of one core stepped ten times a second, ${css.toFixed(2)} % as a style animation`);
  console.log(`target under ${TARGET_PERCENT} %: ${recording < TARGET_PERCENT ? 'met' : 'NOT met'}`);
  process.exitCode = recording < TARGET_PERCENT ? 0 : 1;
} finally {
  await program?.stop();
  await pulse.stop();
  await fake.close();
  rmSync(home, { recursive: true, force: true });
}
