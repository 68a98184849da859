// Call detection in the real program: started signed in under Xvfb with a private sound
// server, it offers to record when a call application takes the virtual microphone, and
// a recording started then stops by itself once the call application has let it go for
// 15 seconds, and goes on to its transcription. A browser on the microphone is named by
// the call in a window's title, read from the X server without a window manager.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, post, screenshot, startSignedInWithPulse, waitInPage } from './harness.js';

const PERIOD_MS = 2000; // the detector checks the microphone holders this often
const CALL_END_MS = 15000;
const SLACK_MS = 1500; // a sound-server round trip, the window shown, our polling
let fake;
let started;
let pulse;
let home;
let program;

before(async () => {
  fake = await startFakeBackend();
  started = await startSignedInWithPulse(fake, 'detect');
  ({ pulse, home, program } = started);
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

// Polls `script` in window `label` until it gives a truthy value; resolves with the
// value and the time it was first seen.
async function until(label, script, what, timeoutMs) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles[label]);
  const value = await driver.wait(() => driver.executeScript(script), timeoutMs, `${label}: ${what}`);
  return { value, at: Date.now() };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a call application on the microphone raises the popup; the call end stops the recording', async () => {
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');

  // The test listens to "detect-payload" as the popup's prompt does, and counts only what
  // reaches its own listener (the prompt's listener hears each payload too). Its recorder
  // goes in only once the prompt has installed the page's event receiver: the page
  // installs none where one is already there, and a loaded machine runs the popup's script
  // well after its window exists. Before that, the recorder took the receiver's place and
  // the prompt never heard a payload: the popup was shown with no card in it.
  await waitInPage(
    program,
    'meeting-detect',
    `return typeof window.__orvane_event === 'function'`,
    "the popup's event receiver",
    60000,
  );
  await inPage(
    program,
    'meeting-detect',
    `window.__e2ePayloads = [];
     const next = window.__orvane_event;
     window.__orvane_event = (name, id, payload) => {
       if (name === 'detect-payload' && id === window.__e2eListener) window.__e2ePayloads.push(payload);
       next?.(name, id, payload);
     };`,
  );
  const listening = await post(program, 'meeting-detect', { op: 'listen', event: 'detect-payload' });
  assert.ok('ok' in listening);
  await inPage(program, 'meeting-detect', 'window.__e2eListener = arguments[0]', listening.ok);
  assert.equal(await inPage(program, 'meeting-detect', 'return document.visibilityState'), 'hidden');

  const mainFocused = await inPage(program, 'main', 'return document.hasFocus()');
  // A recorder renamed "zoom" takes the virtual microphone.
  const heldAt = Date.now();
  const holder = pulse.hold('zoom');
  const shown = await until(
    'meeting-detect',
    `return document.visibilityState === 'visible' && window.__e2ePayloads.length > 0 && window.__e2ePayloads`,
    'the popup shown',
    3 * PERIOD_MS + 5000,
  );
  const popupAfter = shown.at - heldAt;
  // Within one check, with one period of slack for a check that ran just before the
  // holder registered, plus the recorder's own start-up.
  assert.ok(popupAfter <= 2 * PERIOD_MS + SLACK_MS, `popup after ${popupAfter} ms`);
  assert.deepEqual(shown.value, [{ kind: 'mic', label: 'Zoom', title: null }]);
  // Top right of the 1920-pixel screen, 16 from the right edge and 40 from the top.
  assert.deepEqual(await inPage(program, 'meeting-detect', 'return [screenX, screenY, innerWidth, innerHeight]'), [
    1544, 40, 360, 64,
  ]);
  // Shown without taking the focus from what the user is doing.
  assert.equal(await inPage(program, 'meeting-detect', 'return document.hasFocus()'), false);
  assert.equal(await inPage(program, 'main', 'return document.hasFocus()'), mainFocused);
  writeFileSync(join(ensureOutDir(), 'detect-popup.png'), await screenshot(program, 'meeting-detect'));

  // The main window's progress messages, whichever channel the recording view opens.
  await inPage(
    program,
    'main',
    `window.__e2eDetect = [];
     const next = window.__orvane_channel;
     window.__orvane_channel = (id, seq, payload, end) => {
       if (payload) window.__e2eDetect.push(payload);
       next?.(id, seq, payload, end);
     };`,
  );
  // The popup's Record: the main window's recording view starts the meeting, and the
  // popup hides.
  // The popup is shown with its payload; its buttons are drawn on the page's next render.
  await waitInPage(program, 'meeting-detect', `return document.querySelector('[data-action="record"]') !== null`, 'Record');
  await inPage(program, 'meeting-detect', `document.querySelector('[data-action="record"]').click()`);
  await waitInPage(program, 'main', `return document.querySelector('[data-view-frame="recording"]')`, 'recording view');
  const startedMessage = await until(
    'main',
    `return window.__e2eDetect.find((m) => m.type === 'Started')`,
    'Started',
    10000,
  );
  const started = { ok: startedMessage.value.data.meetingId };
  assert.equal(typeof started.ok, 'string');
  await waitInPage(program, 'meeting-detect', `return document.visibilityState === 'hidden'`, 'the popup hidden');

  // The detector counts the 15 s from the last check that saw the holder and stops at the
  // first check after them. Letting the microphone go just after a check (the popup came
  // at one) makes that check the moment of release, so the stop comes just under 16 s
  // later.
  await sleep(PERIOD_MS - ((Date.now() - shown.at) % PERIOD_MS) + 100);
  const releasing = Date.now();
  await holder.stop();
  const released = Date.now();

  const stopped = await until(
    'main',
    `return window.__e2eDetect.find((m) => m.type === 'Stopped')`,
    'the recording stopped by itself',
    CALL_END_MS + 2 * PERIOD_MS + 5000,
  );
  const stopAfter = stopped.at - released;
  const stopWithin = stopped.at - releasing;
  assert.ok(stopAfter >= CALL_END_MS, `stopped ${stopAfter} ms after the release`);
  assert.ok(stopWithin <= CALL_END_MS + PERIOD_MS + SLACK_MS, `stopped ${stopWithin} ms after the release began`);
  assert.equal(stopped.value.data.meetingId, started.ok);

  // The call's end is told before the stop, then the meeting goes on to transcription.
  await waitInPage(
    program,
    'main',
    `return window.__e2eDetect.some((m) => m.type === 'TranscriptProcessing')`,
    'transcription started',
  );
  const messages = await inPage(program, 'main', 'return window.__e2eDetect');
  const callEnded = messages.find((m) => m.type === 'CallEnded');
  assert.deepEqual(callEnded?.data, { app: 'Zoom' });
  const order = messages.map((m) => m.type);
  assert.ok(order.indexOf('CallEnded') < order.indexOf('Stopped'), order.join(' '));
  assert.ok(order.indexOf('Stopped') < order.indexOf('TranscriptProcessing'), order.join(' '));
  assert.equal(messages.find((m) => m.type === 'TranscriptProcessing').data.meetingId, started.ok);
  console.log(`popup ${popupAfter} ms after the hold; stop ${stopAfter}-${stopWithin} ms after the release`);
});

test('a browser on the microphone is named by the call in a window title', async () => {
  assert.equal(await inPage(program, 'meeting-detect', 'return document.visibilityState'), 'hidden');
  const seen = await inPage(program, 'meeting-detect', 'return window.__e2ePayloads.length');
  // A recording counts as the popup's busy stretch: the next call is offered once a check
  // has seen the microphone free.
  await sleep(PERIOD_MS + 500);
  const titled = spawn('xmessage', ['-title', 'Weekly sync | Webex', '-geometry', '+0+0', 'call'], {
    env: { ...process.env, DISPLAY: program.display },
    stdio: 'ignore',
  });
  try {
    const holder = pulse.hold('firefox');
    const shown = await until(
      'meeting-detect',
      `return document.visibilityState === 'visible' && window.__e2ePayloads.length > ${seen} && window.__e2ePayloads`,
      'the popup shown',
      3 * PERIOD_MS + 5000,
    );
    // The browser alone would be offered as "Firefox".
    assert.deepEqual(shown.value.at(-1), { kind: 'mic', label: 'Webex', title: null });
    await holder.stop();
  } finally {
    titled.kill();
  }
});
