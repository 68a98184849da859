// A microphone unplugged during a meeting and plugged in again, in the real program with a
// private sound server: the live screen tells the loss in its error box, and once the
// microphone records again the box gives way to a quiet line saying so (and the track's
// level moves again). Both states are shot.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, screenshot, startMeetingFromShell, startSignedInWithPulse } from './harness.js';
import { MIC_SINK, VIRTUAL_MIC } from './pulse.js';

const speech = join(resolve(dirname(fileURLToPath(import.meta.url)), '..', 'data'), 'jfk.wav');
readFileSync(speech); // a missing fixture fails here, by name

let fake;
let started;

before(async () => {
  fake = await startFakeBackend();
  started = await startSignedInWithPulse(fake, 'recording-return', { settings: { analytics: false } });
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

const shot = async (name) =>
  writeFileSync(join(ensureOutDir(), `recording-return-${name}.png`), await screenshot(started.program, 'main'));

async function until(script, what, ms = 30000) {
  const { driver, handles } = started.program;
  await driver.switchTo().window(handles.main);
  return driver.wait(() => driver.executeScript(script), ms, `main: ${what}`);
}

function pactl(...args) {
  const run = spawnSync('pactl', [`--server=${started.pulse.server}`, ...args], { encoding: 'utf8' });
  assert.equal(run.status, 0, `pactl ${args.join(' ')}: ${run.stderr}`);
}

test('the microphone comes back: its loss leaves the screen and a line says it records again', async () => {
  await startMeetingFromShell(started.program);

  pactl('unload-module', 'module-remap-source');
  const lost = await until(`return document.querySelector('[data-recording-error]')?.textContent`, 'the loss told');
  assert.match(lost, /^Microphone disconnected: .*Please reconnect\.$/);
  await shot('lost');

  pactl(
    'load-module', 'module-remap-source', `source_name=${VIRTUAL_MIC}`, `master=${MIC_SINK}.monitor`, 'channels=2',
    'channel_map=front-left,front-right', 'master_channel_map=mono,mono',
  );
  const notice = await until(`return document.querySelector('[data-recording-notice]')?.textContent`, 'the return told');
  assert.equal(notice, 'Recording the microphone again.');
  assert.equal(await inPage(started.program, 'main', `return document.querySelector('[data-recording-error]')`), null);
  const mic = started.pulse.play(speech, MIC_SINK);
  await until(`return document.querySelector('[data-level-track=mic]')?.dataset.active === 'true'`, 'the mic level');
  await shot('back');
  await mic.stop();
});
