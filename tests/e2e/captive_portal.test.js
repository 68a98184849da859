// Behind a captive portal (hotel Wi-Fi before its login) every request is answered 200 with
// the portal's HTML page. A new folder and a renamed meeting are not taken as synced: the
// sidebar keeps them pending while the portal answers, and they reach the backend once it
// answers itself. Real program, fake backend.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, invokeOk, screenshot, startProgram, waitFor, waitInPage } from './harness.js';

const PAGE = '<!DOCTYPE html><html><body><h1>Welcome to Hotel Wi-Fi</h1><a href="/login">Log in</a></body></html>';
const ROUTES = [
  ['POST', '/v1/folders'],
  ['POST', '/v1/meetings'],
];

let fake;
let program;
let home;
let portal = true;

before(async () => {
  fake = await startFakeBackend();
  for (const [method, path] of ROUTES) {
    fake.route(method, path, (req, res) => {
      res.writeHead(200, { 'content-type': portal ? 'text/html; charset=utf-8' : 'application/json' });
      res.end(portal ? PAGE : '{}');
    });
  }
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-portal-'));
  program = await startProgram({
    home,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) },
    seed: {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: { meetings: [{ id: 'm-1', title: 'Standup', started_at: Date.now() - 600000, status: 'done' }] },
    },
  });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

const invoke = (cmd, args) => invokeOk(program, cmd, args);
const sent = (method, path) => fake.requests.filter((r) => r.method === method && r.path === path);
// The sidebar's text once it counts `n` pending changes.
const sidebarAt = (n) =>
  `const s = document.querySelector('[data-sync-indicator]'); return s?.dataset.syncIndicator === '${n}' && s.textContent`;
const shot = async (name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));

test("a portal's page is not taken as synced; the changes go out once the backend answers", async () => {
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');
  await invoke('create_folder', { name: 'Trip notes' });
  await invoke('update_meeting_title', { meetingId: 'm-1', title: 'Standup with the hotel team' });

  // Both were sent at least twice (the first try and one after its back-off) and are
  // still pending: the portal's answers were not taken as the backend's.
  await waitFor(
    () => ROUTES.every(([m, p]) => sent(m, p).length >= 2),
    'both changes tried again behind the portal',
    60000,
  );
  const status = await invoke('get_sync_status');
  assert.deepEqual([status.pending, status.refusedChanges], [2, 0], JSON.stringify(status));
  assert.ok(status.lastError.startsWith('network: not_backend_answer: 200 text/html'), status.lastError);
  const line = await waitInPage(program, 'main', sidebarAt(2), 'pending in the sidebar', 30000);
  assert.equal(line, '2 pending');
  await shot('sidebar-portal-pending');

  // The user logged in to the portal: the backend answers, and asking to sync sends them.
  portal = false;
  const before = ROUTES.map(([m, p]) => sent(m, p).length);
  await invoke('force_sync_now');
  assert.equal(
    await waitInPage(program, 'main', sidebarAt(0), 'all synced', 30000),
    'All synced',
  );
  assert.equal((await invoke('get_sync_status')).pending, 0);
  ROUTES.forEach(([m, p], i) => assert.ok(sent(m, p).length > before[i], `${m} ${p} sent to the backend`));
  assert.ok(sent('POST', '/v1/folders').at(-1).json?.name === 'Trip notes');
  assert.ok(sent('POST', '/v1/meetings').at(-1).json?.title === 'Standup with the hotel team');
  await shot('sidebar-portal-synced');
});
