// The main window closed while a change is on its way to a backend that does not answer:
// the window goes at once, the program ends without waiting out the request's time limit
// and keeps the change queued as it was, and a start right after the close runs (it does
// not hand over to the copy that is ending). Real program, fake backend that stalls.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { binary, databaseOf, descendants, isolatedEnvironment, post, running, startProgram, waitFor } from './harness.js';

let fake;
let home;
let first;
let second;
const held = [];

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-close-'));
  first = await startProgram({
    home,
    keepHome: true,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) },
    seed: { session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' } },
  });
});

after(async () => {
  for (const res of held) res.destroy();
  if (second && second.exitCode === null && second.signalCode === null) {
    // The web engine's processes go with it.
    const engine = descendants(second.pid);
    second.kill('SIGKILL');
    await new Promise((ok) => second.once('exit', ok));
    for (const pid of engine) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  }
  await first?.stop();
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
});

// The program's own process among those the driver started.
function programPid(program) {
  const exe = realpathSync(binary);
  const pid = descendants(program.driverPid()).find((p) => {
    try {
      return readlinkSync(`/proc/${p}/exe`) === exe;
    } catch {
      return false;
    }
  });
  assert.ok(pid, 'the program runs');
  return pid;
}

// The windows of process `pid` that are on screen on `display`.
function shownWindows(display, pid) {
  // A window that goes meanwhile makes the tools complain on standard error.
  const x = (tool, ...args) =>
    execFileSync(tool, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  const ids = [...x('xwininfo', '-root', '-children').matchAll(/^\s+(0x[0-9a-f]+)/gm)].map((m) => m[1]);
  return ids.filter((id) => {
    try {
      return /Map State: IsViewable/.test(x('xwininfo', '-id', id)) && x('xprop', '-id', id, '_NET_WM_PID').trim().endsWith(`= ${pid}`);
    } catch {
      return false; // gone meanwhile
    }
  });
}

test('closed with a request in flight, the window goes at once and a start right after runs', async () => {
  let givenUp = null;
  fake.route('POST', '/v1/folders', (req, res) => {
    held.push(res);
    res.on('close', () => (givenUp ??= Date.now()));
  });
  const reply = await post(first, 'main', { op: 'invoke', cmd: 'create_folder', args: { name: 'Clients' } });
  assert.ok(reply.ok, JSON.stringify(reply));
  await waitFor(() => held.length > 0, 'the folder on its way to the backend', 30000);

  const pid = programPid(first);
  assert.ok(shownWindows(first.display, pid).length > 0, 'the main window is on screen');
  const closedAt = Date.now();
  await first.driver.switchTo().window(first.handles.main);
  // The driver answers only once the window has been destroyed, which is when the
  // program ends.
  const closing = first.driver.close().catch(() => {});
  // The request's time limit is a minute: a window left up while it runs out stays far
  // longer than this.
  const goneAfter = await waitFor(() => shownWindows(first.display, pid).length === 0, 'the closed window gone', 20000).then(
    () => Date.now() - closedAt,
    () => null,
  );
  console.log(`window gone ${goneAfter} ms after the close`);

  // A start at once, while the first copy may still be ending, as from the launcher (with
  // the fake's addresses, which only automation reads).
  const startedAt = Date.now();
  const env = isolatedEnvironment(first.display, home, { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) });
  second = spawn(binary, ['--automation'], { env, stdio: 'ignore' });
  const exited = new Promise((ok) => second.once('exit', (code, signal) => ok(signal ?? code)));
  let secondEnded = null;
  exited.then((code) => (secondEnded = code));
  // A loaded machine takes long to bring up the web processes.
  const secondShown = await waitFor(() => secondEnded !== null || shownWindows(first.display, second.pid).length > 0, "the second copy's window", 60000).then(
    () => secondEnded === null,
    () => false,
  );
  console.log(
    secondShown ? `second copy's window up ${Date.now() - startedAt} ms after its start` : `second copy ended (${secondEnded}) after ${Date.now() - startedAt} ms`,
  );
  await closing;
  console.log(`request given up ${givenUp === null ? 'never' : `${givenUp - closedAt} ms after the close`}`);
  assert.ok(goneAfter !== null, 'the closed window is still on screen');
  assert.ok(secondShown, `the start right after the close did not run (it ended with ${secondEnded})`);
  assert.ok(!running(pid), 'the first copy still runs beside the second');
  assert.ok(givenUp !== null, 'the first copy did not give up its request');
  const log = readFileSync(join(dirname(databaseOf(home)), 'orvane.log'), 'utf8');
  assert.doesNotMatch(log, /already running; bringing its window forward/);

  // The change that was not sent waits for its turn as it was, no try counted.
  const rows = JSON.parse(
    execFileSync('sqlite3', ['-json', databaseOf(home), `SELECT op, attempts, last_error FROM sync_queue WHERE table_name = 'folders'`], {
      encoding: 'utf8',
    }) || '[]',
  );
  assert.deepEqual(rows, [{ op: 'insert', attempts: 0, last_error: null }]);
});
