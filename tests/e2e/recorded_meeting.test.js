// A meeting looked at while it records and right after: its notes edited in the detail
// view and on the live screen in turn, each building on the other's text; the processing
// screen after the stop, which waits for the transcript without an error of its own; and
// an automatic summary that fails at once, whose failure the detail view still shows after
// the hand-over. Real program, private sound server, fake backend; both palettes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { routeTranscription, startFakeBackend } from './fake_backend.js';
import { databaseOf, ensureOutDir, inPage, post, reloadPage, screenshot, startSignedInWithPulse, waitFor } from './harness.js';
import { MIC_SINK } from './pulse.js';

const data = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'data');
const speech = join(data, 'jfk.wav');
const vadModel = join(data, 'ggml-silero-v5.1.2.bin');
for (const f of [speech, vadModel]) readFileSync(f); // a missing fixture fails here, by name

const SEGMENTS = [
  { start: 0.2, end: 4.5, text: 'And so my fellow Americans, ask not', no_speech_prob: 0.02, avg_logprob: -0.2, compression_ratio: 1.3 },
];

let fake;
let started;
let pulse;
let program;
let home;

before(async () => {
  fake = await startFakeBackend();
  routeTranscription(fake, { segments: SEGMENTS, duration: 5, vadModel });
  // The automatic summary after the transcription fails at once.
  fake.route('POST', '/v1/summarize', (req, res) => {
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end('{"error":"transcript_rejected"}');
  });
  started = await startSignedInWithPulse(fake, 'recorded', { settings: { analytics: false }, env: { GGML_NO_BACKTRACE: '1' } });
  ({ pulse, home, program } = started);
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

const shot = async (name) => writeFileSync(join(ensureOutDir(), `recorded-${name}.png`), await screenshot(program, 'main'));
const page = (script, ...args) => inPage(program, 'main', script, ...args);
async function until(script, what, ms = 20000, ...args) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles.main);
  return driver.wait(() => driver.executeScript(script, ...args), ms, `main: ${what}`);
}
const click = (selector) =>
  page(
    `const el = document.querySelector(arguments[0]);
     if (!el) throw new Error('nothing to click: ' + arguments[0]);
     el.click();`,
    selector,
  );
const invoke = async (cmd, args = {}) => {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};
// Types real keys at the end of the notes editor inside `scope`.
const typeInNotes = async (scope, keys) => {
  await until(`return !!document.querySelector(arguments[0] + ' .ProseMirror')?.editor`, 'the notes editor', 20000, scope);
  await page(`document.querySelector(arguments[0] + ' .ProseMirror').editor.commands.focus('end')`, scope);
  await program.driver.actions().sendKeys(keys).perform();
};
const notesIn = (scope) => page(`return document.querySelector(arguments[0] + ' .ProseMirror')?.textContent ?? null`, scope);

const database = () => databaseOf(home);
const storedNotes = (id) =>
  JSON.parse(execFileSync('sqlite3', ['-json', database(), `SELECT notes FROM meetings WHERE id = '${id}'`], { encoding: 'utf8' }) || '[]')[0]
    ?.notes ?? null;
const notesStored = (id, text) => waitFor(() => storedNotes(id) === text, `the stored notes "${text}" (have "${storedNotes(id)}")`);

for (const theme of ['light', 'dark']) {
  describe(`a meeting looked at while it records (${theme})`, () => {
    let meetingId;

    test('notes typed in the detail view and on the live screen build on each other', async () => {
      await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', arguments[0]);`, theme);
      await until(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
      await until(
        `if (document.querySelector('[data-recording-screen=idle]')) return true;
         window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', ctrlKey: true }));
         return false;`,
        'set-up screen',
      );
      await click('[data-action=start]');
      await until(`return document.querySelector('[data-recording-screen=live]')`, 'live screen');
      const voice = pulse.play(speech, MIC_SINK);
      meetingId = (await invoke('list_meetings', {})).find((m) => m.status === 'recording')?.id;
      assert.ok(meetingId, 'the meeting being recorded');

      await typeInNotes('[data-recording-screen=live]', 'Agenda');
      await notesStored(meetingId, 'Agenda');

      // The meeting opened from the list while it records.
      await click('[data-nav="all-notes"]');
      await until(`return document.querySelector('[data-meeting-row="${meetingId}"]')`, 'the row of the meeting');
      await click(`[data-meeting-row="${meetingId}"]`);
      await until(`return document.querySelector('[data-detail=loaded]')`, 'the detail view');
      await click('[data-detail-tab=notes]');
      await typeInNotes('[data-detail-pane=notes]', ' DETAIL EDIT');
      await notesStored(meetingId, 'Agenda DETAIL EDIT');
      await shot(`detail-notes-${theme}`);

      // Back on the live screen its editor shows what the detail view saved, and a key
      // typed there adds to it.
      await click('[data-recording-banner] button');
      await until(`return document.querySelector('[data-recording-screen=live]')`, 'back to the recording');
      await waitFor(async () => (await notesIn('[data-recording-screen=live]')) === 'Agenda DETAIL EDIT', 'the live notes');
      await typeInNotes('[data-recording-screen=live]', 'X');
      await notesStored(meetingId, 'Agenda DETAIL EDITX');
      await shot(`live-notes-${theme}`);
      await voice.stop();
    });

    test('the processing screen waits for the transcript, and the quick summary failure shows after the hand-over', async () => {
      // Anything the processing screen shows as an error or a way out is noted. On a quiet
      // machine the transcript can be ready before a poll would see that screen, so the
      // observer notes that it was shown at all.
      await page(
        `window.__processingAlarm = [];
         window.__processingShown = false;
         new MutationObserver(() => {
           const screen = document.querySelector('[data-recording-screen=processing]');
           if (screen) window.__processingShown = true;
           if (screen?.querySelector('[role=alert], [data-action=back-home]')) window.__processingAlarm.push(screen.textContent);
         }).observe(document.body, { childList: true, subtree: true });`,
      );
      await click('[data-action=stop]');
      await until(`return window.__processingShown`, 'processing screen');
      await shot(`processing-${theme}`);
      await until(`return document.querySelector('[data-view-frame=meeting]')?.dataset.meetingId === arguments[0]`, 'the hand-over', 90000, meetingId);
      assert.deepEqual(await page(`return window.__processingAlarm`), []);

      const line = await until(
        `const el = document.querySelector('[data-detail-generate-error]');
         return el && [el.firstChild.textContent, el.querySelector('[data-error-detail]')?.textContent ?? ''];`,
        'the summary failure',
        30000,
      );
      assert.equal(line[0], "Couldn't generate the summary.");
      assert.match(line[1], /400|transcript_rejected/);
      await shot(`summary-failed-${theme}`);
      assert.equal(storedNotes(meetingId), 'Agenda DETAIL EDITX');
    });
  });
}
