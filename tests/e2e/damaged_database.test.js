// A damaged database, as a user meets it: one page of orvane.db overwritten (the root page
// of the folders table) under a library of 100 folders. The window says that the database
// is damaged, where the file is and that it is kept as it is, beside the error; no screen
// shows the library as empty or "All synced"; and the program leaves the file as it was.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { databaseOf, ensureOutDir, inPage, isolatedEnvironment, screenshot, seed, startProgram, waitInPage } from './harness.js';

const sql = (file, query) => execFileSync('sqlite3', [file, query], { encoding: 'utf8' }).trim();

let fake;
let program;
let home;
let file;
let damaged;

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-damaged-'));
  const env = { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) };
  const folders = Array.from({ length: 100 }, (_, i) => ({ id: `f${i}`, name: `Folder ${i}`, position: i }));
  const meetings = [{ id: 'm1', title: 'Weekly sync', started_at: Date.now() - 3600000, status: 'done' }];
  // As a run before left it: the data is the signed-in account's, so start-up has nothing to record.
  const account_owner = [{ id: 1, user_id: 'user-ana' }];
  seed(
    {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: { folders, meetings, account_owner },
    },
    isolatedEnvironment(':0', home, env),
  );
  file = databaseOf(home);
  const root = Number(sql(file, `SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = 'folders'`));
  const pageSize = Number(sql(file, 'PRAGMA page_size'));
  assert.ok(root > 1, `the folders table's root page: ${root}`);
  const fd = openSync(file, 'r+');
  writeSync(fd, Buffer.alloc(pageSize, 'Z'), 0, pageSize, (root - 1) * pageSize);
  closeSync(fd);
  damaged = readFileSync(file);
  program = await startProgram({ home, keepHome: true, env });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

test('the window says the database is damaged, where it is and that it is kept; nothing reads as empty or synced', async () => {
  await waitInPage(program, 'main', `return document.querySelector('[data-database-damaged]')`, 'the damaged notice', 30000);
  const shown = await inPage(
    program,
    'main',
    `const notice = document.querySelector('[data-database-damaged]');
     return {
       notice: notice.textContent,
       path: notice.querySelector('[data-database-path]')?.textContent,
       error: notice.querySelector('[data-error-detail]')?.textContent,
       body: document.body.innerText,
       indicator: document.querySelector('[data-sync-indicator]') !== null,
       sidebar: document.querySelector('.orv-sidebar') !== null,
     };`,
  );
  writeFileSync(join(ensureOutDir(), 'damaged_database.png'), await screenshot(program, 'main'));
  assert.match(shown.notice, /The database is damaged/);
  assert.equal(shown.path, file);
  assert.match(shown.notice, /The file is kept as it is: Orvane doesn't repair, delete or rewrite it\./);
  assert.equal(shown.error, 'error returned from database: (code: 11) database disk image is malformed');
  assert.doesNotMatch(shown.body, /All synced/);
  assert.doesNotMatch(shown.body, /No meetings yet|No context/);
  assert.equal(shown.indicator, false, 'a sync state is shown');
  assert.equal(shown.sidebar, false, 'the sidebar lists the library');
});

test('the program leaves the damaged file as it was', async () => {
  await program.stop();
  program = undefined;
  const now = readFileSync(file);
  const changed = [];
  for (let at = 0; at < Math.max(now.length, damaged.length); at += 4096)
    if (!now.subarray(at, at + 4096).equals(damaged.subarray(at, at + 4096))) changed.push(at / 4096 + 1);
  assert.deepEqual(changed, [], `pages written: ${changed.join(', ')} (${damaged.length} -> ${now.length} bytes)`);
});
