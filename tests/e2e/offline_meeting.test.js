// A meeting that came with the pull has nothing on this computer until it is opened. Opened
// while the backend cannot be had (a captive portal answers every request with its login
// page), its panes say it could not be loaded, not that it has no summary or transcript;
// once the backend answers, Try again shows what the account holds.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, screenshot, startSignedIn, waitInPage } from './harness.js';

const MEETING = 'm-pulled-offline';
const start = Date.now() - 7200000;
const NOT_LOADED = 'This meeting could not be loaded from your account. You may be offline; try again.';

let fake;
let started;
let program;
let portal = true;

const answer = (res, body) => {
  if (portal) {
    res.writeHead(200, { 'content-type': 'text/html' });
    return res.end('<html><body><h1>Welcome to Hotel Wi-Fi</h1><a href="/login">Log in</a></body></html>');
  }
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};

before(async () => {
  fake = await startFakeBackend();
  const base = `/v1/meetings/${MEETING}`;
  fake.route('GET', `${base}/transcript`, (req, res) =>
    answer(res, [
      { id: 'c1', text: 'Welcome, everyone.', start_ms: 2000, end_ms: 4000, speaker: 'you', device_id: 'dev-other', client_updated_at: 5 },
      { id: 'c2', text: 'Thanks, glad to be here.', start_ms: 10000, end_ms: 12000, speaker: 'them', device_id: 'dev-other', client_updated_at: 5 },
    ]),
  );
  fake.route('GET', `${base}/summary`, (req, res) =>
    answer(res, {
      id: 's1',
      summary_text: '## Decisions\n\n- Ship on Friday',
      model_used: 'fake',
      generated_at: 5,
      device_id: 'dev-other',
      client_updated_at: 5,
    }),
  );
  fake.route('GET', `${base}/action-items`, (req, res) => answer(res, []));
  started = await startSignedIn(fake, 'offline-meeting', {
    settings: { analytics: false },
    rows: {
      meetings: [
        {
          id: MEETING,
          title: 'Planning from the other laptop',
          started_at: start,
          ended_at: start + 1800000,
          duration_ms: 1800000,
          status: 'done',
          device_id: 'dev-other',
          client_updated_at: start,
        },
      ],
    },
  });
  program = started.program;
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

const shot = async (name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));
const paneText = (pane) =>
  inPage(
    program,
    'main',
    `const el = document.querySelector('[data-detail-pane=' + arguments[0] + ']');
     return el ? el.textContent : null;`,
    pane,
  );

test('a pulled meeting opened behind a portal says it could not be loaded; Try again loads it', async () => {
  await waitInPage(program, 'main', `return document.querySelector('[data-meeting-row="${MEETING}"]')`, 'the meeting row', 60000);
  await click(program, 'main', `[data-meeting-row="${MEETING}"]`);
  await waitInPage(program, 'main', `return document.querySelector('[data-detail-not-loaded]')`, 'the not-loaded notice', 30000);
  const summary = await paneText('summary');
  assert.ok(summary.includes(NOT_LOADED), summary);
  assert.ok(!summary.includes('No summary generated'), summary);
  await shot('offline-meeting-summary');
  await click(program, 'main', '[data-detail-tab=transcript]');
  const transcript = await waitInPage(program, 'main', `return document.querySelector('[data-detail-pane=transcript]')?.textContent`, 'the transcript pane');
  assert.ok(transcript.includes(NOT_LOADED), transcript);
  assert.ok(!transcript.includes('No transcript captured.'), transcript);
  await shot('offline-meeting-transcript');

  portal = false;
  await click(program, 'main', 'Try again');
  const loaded = await waitInPage(
    program,
    'main',
    `const el = document.querySelector('[data-detail-pane=transcript]');
     return el && !el.querySelector('[data-detail-not-loaded]') && el.textContent.includes('Welcome, everyone.') && el.textContent;`,
    'the transcript from the account',
    30000,
  );
  assert.ok(loaded.includes('Thanks, glad to be here.'), loaded);
  await click(program, 'main', '[data-detail-tab=summary]');
  const shown = await waitInPage(program, 'main', `return document.querySelector('[data-detail-pane=summary] .ProseMirror')?.textContent`, 'the summary');
  assert.match(shown, /Ship on Friday/);
  await shot('offline-meeting-loaded');
});
