// Signing out while a recording waits for its transcript: the cloud is at capacity and the
// local model cannot be fetched, so the recording is kept for the next start. Sign-out
// removes it with the rest of this computer's data, so the confirmation names it; cancelling
// keeps it. Then a new folder that the backend refuses for good (400): it never syncs, so the
// sidebar names the refusal instead of "All synced", and the confirmation names it as lost.
// Real program, fake backend, the recording's tracks and job seeded before the start.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, post, screenshot, startProgram, waitInPage } from './harness.js';

const speech = join(resolve(dirname(fileURLToPath(import.meta.url)), '..', 'data'), 'jfk.wav');

let fake;
let program;
let home;

before(async () => {
  fake = await startFakeBackend();
  fake.route('POST', '/v1/transcribe', (req, res) => {
    res.writeHead(503, { 'content-type': 'application/json' });
    res.end('{"error":"at_capacity"}');
  });
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-sign-out-'));
  const tracks = join(home, 'tracks');
  mkdirSync(tracks);
  assert.ok(existsSync(speech), `missing fixture ${speech}`);
  // The recorder writes 32-bit float tracks, and the transcription reads only those.
  for (const track of ['mic', 'sys']) {
    execFileSync('sox', [speech, '-e', 'floating-point', '-b', '32', join(tracks, `m-wait_${track}.wav`)]);
  }
  const now = Date.now();
  program = await startProgram({
    home,
    keepHome: true,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }), GGML_NO_BACKTRACE: '1' },
    seed: {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: {
        meetings: [{ id: 'm-wait', title: 'Call waiting for its transcript', started_at: now - 600000, status: 'done' }],
        transcription_jobs: [
          {
            id: 'j-wait',
            meeting_id: 'm-wait',
            mic_wav_path: join(tracks, 'm-wait_mic.wav'),
            sys_wav_path: join(tracks, 'm-wait_sys.wav'),
            language: 'auto',
            device_id: 'dev-e2e',
            status: 'processing',
            created_at: now - 500000,
            updated_at: now - 500000,
          },
        ],
      },
    },
  });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const invoke = async (cmd, args = {}) => {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};

// Sign-out from the sidebar: the confirmation's text.
const askToSignOut = async () => {
  await click(program, 'main', '[data-nav="sign-out"]');
  return waitInPage(
    program,
    'main',
    `return document.querySelector('[data-dialog="sign-out"]')?.textContent`,
    'sign-out confirmation',
  );
};
const cancelSignOut = async () => {
  await click(program, 'main', '[data-dialog="sign-out"] [data-action="cancel"]');
  await waitInPage(program, 'main', `return !document.querySelector('[data-dialog="sign-out"]')`, 'dialog closed');
};

test('the sign-out confirmation names the recording that waits for its transcript; cancel keeps it', async () => {
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');
  assert.equal((await invoke('get_sync_status')).waitingRecordings, 1);
  const text = await askToSignOut();
  assert.ok(
    text.includes('1 recording is still waiting for its transcript. Signing out removes it from this computer.'),
    text,
  );
  writeFileSync(join(ensureOutDir(), 'sign-out-waiting-recording.png'), await screenshot(program, 'main'));
  await cancelSignOut();
  assert.equal(await inPage(program, 'main', `return document.querySelector('main')?.dataset.state`), 'app');
  assert.equal((await invoke('get_sync_status')).waitingRecordings, 1);
  assert.deepEqual(
    (await invoke('list_meetings')).map((m) => m.id),
    ['m-wait'],
  );
});

const appearance = (args) => post(program, 'main', { op: 'invoke', cmd: 'e2e_appearance', args });
const shot = async (name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));

test('a folder the backend refused for good is named in the sidebar with its refusal, and sign-out names it as lost', async () => {
  const refusal = '{"error":"name_invalid"}';
  fake.route('POST', '/v1/folders', (req, res) => {
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end(refusal);
  });
  await invoke('create_folder', { name: 'Clients' });
  const line = await waitInPage(
    program,
    'main',
    `const s = document.querySelector('[data-sync-indicator]'); return s?.dataset.syncRefused === '1' && s.textContent`,
    'the refusal in the sidebar',
    30000,
  );
  assert.equal(line, `1 change not accepted: http_400: ${refusal}`);
  assert.ok(fake.requests.some((r) => r.method === 'POST' && r.path === '/v1/folders'), 'the folder was sent');
  const status = await invoke('get_sync_status');
  assert.deepEqual([status.pending, status.refusedChanges, status.refusedError], [0, 1, `http_400: ${refusal}`]);
  assert.equal(await invoke('get_pending_count'), 0);
  await shot('sidebar-refused-light');
  await appearance({ dark: true });
  await waitInPage(program, 'main', `return document.documentElement.style.getPropertyValue('--bg') === '#1a1614'`, 'dark');
  await shot('sidebar-refused-dark');

  const text = await askToSignOut();
  assert.ok(
    text.includes(
      `1 change was not accepted by the backend and will be lost (http_400: ${refusal}). 1 recording is still waiting for its transcript.`,
    ),
    text,
  );
  await shot('sign-out-refused-dark');
  await appearance({ dark: false });
  await waitInPage(program, 'main', `return document.documentElement.style.getPropertyValue('--bg') === '#f5f5f5'`, 'light');
  await shot('sign-out-refused-light');
  await cancelSignOut();
  assert.equal((await invoke('get_sync_status')).refusedChanges, 1);
  assert.deepEqual(
    (await invoke('list_folders')).map((f) => f.name),
    ['Clients'],
  );
});
