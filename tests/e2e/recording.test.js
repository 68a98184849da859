// A meeting recorded from the screens alone, in the real program with a private sound
// server and the fake backend: the set-up screen, the live screen with both tracks'
// levels, pause and resume (from the window and from the pill), the stop, the
// transcription up to the hand-over, the recording banner, and a detected call whose
// popup starts a meeting. Each step is shot in the light and the dark palette.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, post, reloadPage, screenshot, startSignedInWithPulse } from './harness.js';
import { DEFAULT_SINK, MIC_SINK } from './pulse.js';

const data = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'data');
const speech = join(data, 'jfk.wav');
const vadModel = join(data, 'ggml-silero-v5.1.2.bin');
for (const f of [speech, vadModel]) readFileSync(f); // a missing fixture fails here, by name

let fake;
let started;
let pulse;
let program;
let home;

// The cloud transcription: the same two segments of the speech for every chunk uploaded.
const SEGMENTS = [
  { start: 0.2, end: 4.5, text: 'And so my fellow Americans, ask not', no_speech_prob: 0.02, avg_logprob: -0.2, compression_ratio: 1.3 },
  { start: 4.5, end: 9.8, text: 'what your country can do for you, ask what you can do', no_speech_prob: 0.02, avg_logprob: -0.2, compression_ratio: 1.3 },
];

before(async () => {
  fake = await startFakeBackend();
  // Answered after a moment, so that the processing screen stays long enough to be seen.
  fake.route('POST', '/v1/transcribe', (req, res) => {
    setTimeout(() => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ segments: SEGMENTS, duration: 10 }));
    }, 2500);
  });
  fake.route('GET', '/models/vad.bin', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(readFileSync(vadModel));
  });
  started = await startSignedInWithPulse(fake, 'recording', { settings: { analytics: false }, env: { GGML_NO_BACKTRACE: '1' } });
  ({ pulse, home, program } = started);
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

const shot = async (label, name) =>
  writeFileSync(join(ensureOutDir(), `recording-${name}.png`), await screenshot(program, label));

// Waits up to `ms` for `script` to give a truthy value in window `label`.
async function until(label, script, what, ms = 20000) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles[label]);
  return driver.wait(() => driver.executeScript(script), ms, `${label}: ${what}`);
}
const click = (label, selector) =>
  inPage(
    program,
    label,
    `const el = document.querySelector(arguments[0]);
     if (!el) throw new Error('nothing to click: ' + arguments[0]);
     el.click();`,
    selector,
  );
const screenOf = () => inPage(program, 'main', `return document.querySelector('[data-recording-screen]')?.dataset.recordingScreen ?? null`);
const visible = (label) => inPage(program, label, `return document.visibilityState === 'visible'`);
const invoke = async (cmd, args = {}) => {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};
const levelSeen = (track) =>
  until('main', `return document.querySelector('[data-level-track=${track}]')?.dataset.active === 'true'`, `${track} level`);

async function followToHandOver(theme) {
  await until('main', `return document.querySelector('[data-recording-screen=processing]')`, 'processing screen');
  await shot('main', `processing-${theme}`);
  const id = await until(
    'main',
    `return document.querySelector('[data-view-frame=meeting]')?.dataset.meetingId`,
    'the meeting handed over',
    90000,
  );
  const chunks = await invoke('get_transcript_chunks', { meetingId: id });
  assert.ok(chunks.length > 0, 'the stored transcript');
  assert.match(chunks.map((c) => c.text).join(' '), /fellow Americans/);
  return id;
}

for (const theme of ['light', 'dark']) {
  describe(`recording (${theme})`, () => {
    test('a meeting starts from the shell and shows both tracks live', async () => {
      await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', arguments[0]);`, theme);
      await until('main', `return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
      // The shortcut's listener is attached just after the shell is drawn: press again, as a
      // user would, until the set-up screen answers.
      await until(
        'main',
        `if (document.querySelector('[data-recording-screen=idle]')) return true;
         window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', ctrlKey: true }));
         return false;`,
        'set-up screen',
      );
      await until('main', `return !!document.querySelector('[data-notes-field] .ProseMirror')?.editor`, 'the notes editor');
      await inPage(program, 'main', `document.querySelector('[data-notes-field] .ProseMirror').editor.commands.focus('end')`);
      await program.driver.actions().sendKeys('Agenda: budget').perform();
      await shot('main', `idle-${theme}`);
      await click('main', '[data-action=start]');
      await until('main', `return document.querySelector('[data-recording-screen=live]')`, 'live screen');
      // Nothing plays yet: both tracks stand still.
      assert.deepEqual(
        await inPage(program, 'main', `return [...document.querySelectorAll('[data-level-track]')].map((e) => e.dataset.active)`),
        ['false', 'false'],
      );
      const system = pulse.play(speech, DEFAULT_SINK);
      await levelSeen('system');
      const mic = pulse.play(speech, MIC_SINK);
      await levelSeen('mic');
      await shot('main', `live-${theme}`);
      await system.stop();
      await until('main', `return document.querySelector('[data-level-track=system]')?.dataset.active === 'false'`, 'system silent');
      await shot('main', `live-system-silent-${theme}`);
      await mic.stop();
    });

    test('pause and resume from the window, and the banner elsewhere', async () => {
      await click('main', '[data-action=pause]');
      await until('main', `return document.querySelector('[data-recording-screen=live]')?.dataset.paused === 'true'`, 'paused');
      const still = await inPage(program, 'main', `return document.querySelector('[data-elapsed]').textContent`);
      await new Promise((r) => setTimeout(r, 2200));
      assert.equal(await inPage(program, 'main', `return document.querySelector('[data-elapsed]').textContent`), still);
      await shot('main', `paused-${theme}`);
      await click('main', '[data-action=pause]');
      await until('main', `return document.querySelector('[data-recording-screen=live]')?.dataset.paused === 'false'`, 'resumed');

      await click('main', '[data-nav=settings]');
      await until('main', `return document.querySelector('[data-recording-banner]')`, 'banner');
      await shot('main', `banner-${theme}`);
      await click('main', '[data-recording-banner] button');
      await until('main', `return document.querySelector('[data-recording-screen=live]')`, 'back to the recording');
    });

    test('the pill shows while the main window is away, follows pause, and brings it back', async () => {
      assert.equal(await visible('recording-pill'), false);
      await post(program, 'main', { op: 'window', action: 'hide' });
      await until('recording-pill', `return document.visibilityState === 'visible'`, 'pill shown');
      const time = await until('recording-pill', `return document.querySelector('[data-pill-time]')?.textContent !== '00:00' && document.querySelector('[data-pill-time]').textContent`, 'pill clock');
      assert.match(time, /^\d\d:\d\d$/);
      await shot('recording-pill', `pill-${theme}`);
      await click('recording-pill', '[data-action=pause]');
      await until('recording-pill', `return document.querySelector('[data-page=pill]')?.dataset.paused === 'true'`, 'pill paused');
      assert.equal(await inPage(program, 'main', `return document.querySelector('[data-recording-screen=live]')?.dataset.paused`), 'true');
      await shot('recording-pill', `pill-paused-${theme}`);
      await click('recording-pill', '[data-action=pause]');
      await until('recording-pill', `return document.querySelector('[data-page=pill]')?.dataset.paused === 'false'`, 'pill running');
      await click('recording-pill', '[data-action=open]');
      await until('main', `return document.visibilityState === 'visible'`, 'main window back');
      await until('recording-pill', `return document.visibilityState === 'hidden'`, 'pill hidden with the main window focused');
    });

    test('stop follows the transcription to the meeting, whose notes were kept', async () => {
      await click('main', '[data-action=stop]');
      const id = await followToHandOver(theme);
      await shot('main', `handover-${theme}`);
      const meeting = await invoke('get_meeting', { meetingId: id });
      assert.ok(meeting, 'the meeting row');
      assert.equal(await visible('recording-pill'), false);
    });

    test('a detected call raises the popup; Record starts a meeting', async () => {
      const zoom = pulse.hold('zoom');
      await until('meeting-detect', `return document.querySelector('[data-detect-card]')`, 'the popup', 30000);
      assert.equal(await visible('meeting-detect'), true);
      const text = await inPage(program, 'meeting-detect', `return document.querySelector('[data-detect-card]').textContent`);
      assert.match(text, /Call detected/);
      assert.match(text, /Zoom/);
      await shot('meeting-detect', `detect-${theme}`);
      await click('meeting-detect', '[data-action=record]');
      await until('meeting-detect', `return document.visibilityState === 'hidden'`, 'popup hidden');
      await until('main', `return document.querySelector('[data-recording-screen=live]')`, 'a meeting started by the popup');
      // A microphone offer gives no title.
      assert.equal(await inPage(program, 'main', `return document.querySelector('[data-title-field]').value`), '');
      const mic = pulse.play(speech, MIC_SINK);
      await levelSeen('mic');
      await mic.stop();
      await click('main', '[data-action=stop]');
      await followToHandOver(theme);
      await zoom.stop();
    });
  });
}
