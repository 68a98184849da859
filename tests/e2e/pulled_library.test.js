// A sign-in on a new computer: the account's folder and meeting come from the backend in
// the background, after the shell was drawn. The home page and the sidebar show them when
// they are stored, without a click.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, screenshot, startProgram, type, waitFor, waitInPage } from './harness.js';
import { FOLDER, MEETING } from './remote_library.js';


let fake;
let program;
let home;
let release;
const released = new Promise((ok) => (release = ok));

const json = (res, body) => {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};

before(async () => {
  fake = await startFakeBackend();
  // The pull's first answers wait until the test lets them go: the shell is drawn, and has
  // read its lists, before anything is stored.
  fake.route('GET', '/v1/folders', (req, res) => released.then(() => json(res, { folders: [FOLDER] })));
  fake.route('GET', '/v1/meetings', (req, res) => released.then(() => json(res, { meetings: [MEETING] })));
  fake.route('GET', '/v1/templates', (req, res) => json(res, { templates: [] }));
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-pulled-'));
  program = await startProgram({ home, keepHome: true, env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) } });
});

after(async () => {
  release();
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const shown = (selector, text) =>
  inPage(
    program,
    'main',
    `return [...document.querySelectorAll(arguments[0])].some((el) => el.textContent.includes(arguments[1]))`,
    selector,
    text,
  );

test('the pulled folder and meeting show on the home page and in the sidebar without a click', async () => {
  await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'sign-in screen', 60000);
  await click(program, 'main', 'Sign in with Email');
  await type(program, 'main', 'input[type=email]', 'ana@example.com');
  await type(program, 'main', 'input[type=password]', 'right-password');
  await click(program, 'main', 'button[type=submit]');
  await waitInPage(
    program,
    'main',
    `return document.querySelector('main')?.dataset.state === 'app' &&
       document.querySelector('[data-view-frame="home"]') && !document.querySelector('.orv-home-loading')`,
    'the home page, its list read',
    30000,
  );
  await waitFor(() => fake.requests.some((r) => r.path === '/v1/folders'), 'the pull under way', 30000);
  // Held a few seconds more, as a slow network holds it: the views have read long before.
  await new Promise((ok) => setTimeout(ok, 3000));
  assert.equal(await shown('[data-meeting-title]', MEETING.title), false, 'nothing is stored before the answers');
  release();

  await waitFor(() => shown('[data-meeting-title]', MEETING.title), 'the meeting on the home page', 30000);
  await waitFor(() => shown(`[data-nav="folder:${FOLDER.id}"]`, FOLDER.name), 'the folder in the sidebar', 30000);
  assert.equal(await inPage(program, 'main', `return document.querySelector('[data-shell]').dataset.view`), 'home');
  writeFileSync(join(ensureOutDir(), 'pulled-library.png'), await screenshot(program, 'main'));
});
