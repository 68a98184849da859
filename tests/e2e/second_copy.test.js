// A second start of the program on the data folder of a copy that records: it ends at once
// with exit code 0 and leaves the data alone, the running copy's main window comes
// forward, and its recording goes on to its transcript.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { routeTranscription, startFakeBackend } from './fake_backend.js';
import {
  binary,
  databaseOf,
  inPage,
  isolatedEnvironment,
  post,
  startMeetingFromShell,
  startSignedInWithPulse,
  waitFor,
  waitInPage,
} from './harness.js';
import { MIC_SINK } from './pulse.js';

const data = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'data');
const speech = join(data, 'jfk.wav');
const vadModel = join(data, 'ggml-silero-v5.1.2.bin');
for (const f of [speech, vadModel]) readFileSync(f); // a missing fixture fails here, by name

const SEGMENTS = [{ start: 0.2, end: 4.5, text: 'And so my fellow Americans, ask not', no_speech_prob: 0.02, avg_logprob: -0.2, compression_ratio: 1.3 }];

let fake;
let started;

before(async () => {
  fake = await startFakeBackend();
  routeTranscription(fake, { segments: SEGMENTS, duration: 5, vadModel });
  started = await startSignedInWithPulse(fake, 'second-copy', { settings: { analytics: false }, env: { GGML_NO_BACKTRACE: '1' } });
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

// Starts the program as a second click on the launcher would, on the running copy's
// folders and display; resolves with its exit code, or null when it still runs after `ms`.
function startSecondCopy(ms) {
  const env = isolatedEnvironment(started.program.display, started.home, started.pulse.env);
  const child = spawn(binary, [], { env, stdio: 'ignore' });
  return new Promise((ok, fail) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      ok(null);
    }, ms);
    child.once('error', fail);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      ok(signal ? signal : code);
    });
  });
}

const recordingSizes = (dir) =>
  readdirSync(dir)
    .filter((f) => f.endsWith('.wav'))
    .sort()
    .map((f) => [f, statSync(join(dir, f)).size]);

test('a second start brings the recording copy forward and ends, and the recording goes on', async () => {
  const { program } = started;
  const folder = dirname(databaseOf(started.home));
  const recordings = join(folder, 'recordings');
  await startMeetingFromShell(program);
  const mic = started.pulse.play(speech, MIC_SINK);
  await waitInPage(program, 'main', `return document.querySelector('[data-level-track=mic]')?.dataset.active === 'true'`, 'mic level', 20000);
  await post(program, 'main', { op: 'window', action: 'hide' });
  await waitInPage(program, 'main', `return document.visibilityState === 'hidden'`, 'the main window hidden');
  const before = recordingSizes(recordings);
  assert.equal(before.length, 2, JSON.stringify(before));

  // A generous limit: the second copy ends before it opens a display or the database.
  const code = await startSecondCopy(30000);
  assert.equal(code, 0, 'the second copy did not end by itself');
  const log = readFileSync(join(folder, 'orvane.log'), 'utf8');
  assert.match(log, /\[orvane\] already running; bringing its window forward\n/);
  await waitInPage(program, 'main', `return document.visibilityState === 'visible'`, 'the main window brought forward', 20000);

  // The running copy still records into the same files.
  assert.equal(await inPage(program, 'main', `return document.querySelector('[data-recording-screen]')?.dataset.recordingScreen`), 'live');
  await waitFor(() => {
    const now = recordingSizes(recordings);
    return now.length === 2 && now.every(([f, size], i) => f === before[i][0] && size > before[i][1]);
  }, 'both recording files growing');
  await mic.stop();
  await inPage(program, 'main', `document.querySelector('[data-action=stop]').click()`);
  const id = await waitInPage(program, 'main', `return document.querySelector('[data-view-frame=meeting]')?.dataset.meetingId`, 'the meeting handed over', 90000);
  const reply = await post(program, 'main', { op: 'invoke', cmd: 'get_transcript_chunks', args: { meetingId: id } });
  assert.match((reply.ok ?? []).map((c) => c.text).join(' '), /fellow Americans/, JSON.stringify(reply));
});
