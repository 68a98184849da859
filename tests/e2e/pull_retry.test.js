// A sign-in on a new computer while the backend's library cannot be fetched: the sidebar
// says the library is being fetched, or why it could not be, never "All synced"; the pull
// is tried again in the same run (on its own, at "Try now", at force_sync_now) and the
// folder and meeting show once it completes, without a restart.

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, invokeOk, screenshot, startProgram, type, waitFor, waitInPage } from './harness.js';
import { FOLDER, MEETING } from './remote_library.js';

const PORTAL = '<!DOCTYPE html><html><body><h1>Welcome to Hotel Wi-Fi</h1><a href="/login">Log in</a></body></html>';

const json = (res, body) => {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};

const running = [];
after(async () => {
  for (const stop of running) await stop();
});

// The program on a new computer, its library answered by `answer(path, res)` while
// `failing()` says so and by the backend's own answers after.
async function newComputer(name, failing, answer) {
  const fake = await startFakeBackend();
  const gets = [];
  const library = { '/v1/folders': { folders: [FOLDER] }, '/v1/meetings': { meetings: [MEETING] } };
  for (const path of Object.keys(library)) {
    fake.route('GET', path, (req, res) => {
      const failed = failing();
      gets.push({ path, at: Date.now(), failed });
      if (failed) return answer(path, res);
      json(res, library[path]);
    });
  }
  fake.route('GET', '/v1/templates', (req, res) => json(res, { templates: [] }));
  const home = mkdtempSync(join(tmpdir(), `orvane-e2e-${name}-`));
  const program = await startProgram({ home, env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) } });
  running.push(async () => {
    await program.stop();
    await fake.close();
  });
  await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'sign-in screen', 60000);
  await click(program, 'main', 'Sign in with Email');
  await type(program, 'main', 'input[type=email]', 'ana@example.com');
  await type(program, 'main', 'input[type=password]', 'right-password');
  await click(program, 'main', 'button[type=submit]');
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'the shell', 30000);
  return { fake, program, gets };
}

// The sidebar's sync lines and the pull's state there.
const sidebar = (program) =>
  inPage(
    program,
    'main',
    `const s = document.querySelector('[data-sync-indicator]');
     return s && { pull: s.dataset.syncPull ?? null, text: [...s.querySelectorAll('.orv-sync-line')].map((l) => l.textContent) }`,
  );
// Waits until the sidebar shows the pull as `pull` ('fetching', 'failed', or null: none).
const sidebarAt = (program, pull, what, timeoutMs = 60000) =>
  waitFor(
    async () => {
      const s = await sidebar(program);
      return s?.pull === pull && s;
    },
    what,
    timeoutMs,
  );
const library = (program) =>
  inPage(
    program,
    'main',
    `return [...document.querySelectorAll('[data-meeting-title]')].some((el) => el.textContent.includes(arguments[0])) &&
       [...document.querySelectorAll('[data-nav="folder:' + arguments[1] + '"]')].some((el) => el.textContent.includes(arguments[2]))`,
    MEETING.title,
    FOLDER.id,
    FOLDER.name,
  );
const shot = async (program, name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));

// Each failure, and how the try that completes comes: on its own after the back-off, at
// the sidebar's "Try now", at force_sync_now.
const CASES = [
  {
    name: 'dropped',
    failure: 'a dropped connection',
    answer: (path, res) => res.destroy(),
    reason: 'get_meetings_page: network: ',
    retry: 'on its own',
  },
  {
    name: 'portal',
    failure: "a portal's page",
    answer: (path, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(PORTAL);
    },
    reason: 'get_meetings_page: network: not_backend_answer: 200 text/html',
    retry: 'Try now',
  },
  {
    name: 'unreadable',
    failure: 'an unreadable meeting in the page',
    answer: (path, res) => json(res, path === '/v1/meetings' ? { meetings: [{ id: 7 }] } : { folders: [FOLDER] }),
    reason: 'get_meetings_page: network: parse meetings page: ',
    retry: 'force_sync_now',
  },
];

for (const c of CASES) {
  test(`${c.failure}: told in the sidebar, tried again ${c.retry}, the library shows once it completes`, async () => {
    let failing = true;
    const { program, gets } = await newComputer(`pull-${c.name}`, () => failing, c.answer);
    const failedTries = () => gets.filter((g) => g.path === '/v1/meetings' && g.failed).length;

    const told = await sidebarAt(program, 'failed', 'the failure in the sidebar', 60000);
    assert.equal(told.text.length, 1, JSON.stringify(told));
    assert.ok(told.text[0].startsWith(`Couldn't fetch your library, trying again: ${c.reason}`), told.text[0]);
    assert.equal(await library(program), false);
    await shot(program, `pull-failed-${c.name}`);

    if (c.retry === 'on its own') {
      // Tried again without anyone asking, while it still fails, and once the network is back.
      await waitFor(() => failedTries() >= 2, 'a second try during the failure', 60000);
      failing = false;
    } else {
      // The back-off has grown past what the test waits: only the request ends it.
      await waitFor(() => failedTries() >= 4, 'a fourth try during the failure', 90000);
      const status = await waitFor(
        async () => {
          const s = await invokeOk(program, 'get_sync_status');
          return s.pullError && s.pullRetryAt - Date.now() > 8000 && s;
        },
        'a wait of more than 8 s ahead',
        60000,
      );
      assert.equal(status.pulling, true);
      failing = false;
      if (c.retry === 'Try now') await click(program, 'main', 'Try now');
      else await invokeOk(program, 'force_sync_now');
      const healed = await waitFor(() => gets.find((g) => g.path === '/v1/meetings' && !g.failed), 'the try asked for', 30000);
      assert.ok(healed.at < status.pullRetryAt, `tried ${status.pullRetryAt - healed.at} ms before its time`);
    }

    await waitFor(() => library(program), 'the pulled folder and meeting on screen', 60000);
    const done = await sidebarAt(program, null, 'the pull done in the sidebar', 30000);
    assert.deepEqual(done.text, ['All synced']);
    await shot(program, `pull-done-${c.name}`);
  });
}

test('while a slow first pull runs, the sidebar says the library is being fetched, not "All synced"', async () => {
  let release;
  const released = new Promise((ok) => (release = ok));
  let held = true;
  const { program, gets } = await newComputer(
    'pull-slow',
    () => held,
    (path, res) => released.then(() => json(res, path === '/v1/meetings' ? { meetings: [MEETING] } : { folders: [FOLDER] })),
  );
  await waitFor(() => gets.length > 0, 'the pull under way', 60000);
  const fetching = await sidebarAt(program, 'fetching', 'the fetch in the sidebar', 30000);
  assert.deepEqual(fetching.text, ['Fetching your library…']);
  await shot(program, 'pull-fetching');
  held = false;
  release();
  await waitFor(() => library(program), 'the pulled folder and meeting on screen', 60000);
  const done = await sidebarAt(program, null, 'the pull done in the sidebar', 30000);
  assert.deepEqual(done.text, ['All synced']);
});
