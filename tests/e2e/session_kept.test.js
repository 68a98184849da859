// Staying signed in across a start: opened while the sign-in service is out of reach, the
// stored session goes on with the local data, and the refresh works once the service is
// back; a session the service ended (the account disabled) leads to the sign-in screen,
// which says so, and signing in again as the same account keeps the data.

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { refreshAnswer, startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, post, reloadPage, screenshot, startProgram, type, waitInPage } from './harness.js';

let fake;

before(async () => {
  fake = await startFakeBackend();
});

after(async () => {
  await fake?.close();
});

const ana = { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' };
const meeting = { id: 'm-kept', title: 'Planning with the design team', started_at: Date.now() - 3600000, status: 'done' };

// Firebase's token endpoint on a port of its own, which can stop listening (connections
// refused, as offline) and listen again on the same port.
async function tokenService(answer) {
  const serve = () => {
    const server = createServer((req, res) => {
      req.resume();
      req.on('end', () => answer(res));
    });
    return new Promise((ok) => server.listen(port, '127.0.0.1', () => ok(server)));
  };
  let port = 0;
  let server = await serve();
  port = server.address().port;
  return {
    origin: `http://127.0.0.1:${port}`,
    down: () => new Promise((ok) => server.close(ok)),
    up: async () => {
      server = await serve();
    },
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

async function startWith(token, seed) {
  const home = mkdtempSync(join(tmpdir(), 'orvane-e2e-session-'));
  const file = fake.settingsFile(home, { analytics: false, firebaseToken: token.origin });
  return startProgram({ home, seed, env: { ORVANE_AUTOMATION_CONFIG: file } });
}

const shot = async (program, name) =>
  writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));

const renewed = (res) => refreshAnswer(res, { ...ana, name: 'Ana Renewed' });

describe('the session at launch', () => {
  test('out of reach: the app with the local data, and the refresh once the service is back', async () => {
    const token = await tokenService(renewed);
    await token.down();
    const program = await startWith(token, { session: { ...ana, expired: true }, rows: { meetings: [meeting] } });
    try {
      const user = await waitInPage(
        program,
        'main',
        `return document.querySelector('[data-shell]') && document.querySelector('.orv-sidebar-user')?.textContent`,
        'the shell',
        60000,
      );
      assert.match(user, /Ana Lima/);
      assert.equal(await inPage(program, 'main', `return document.querySelector('main').dataset.state`), 'app');
      await waitInPage(program, 'main', `return document.querySelector('[data-meeting-row="${meeting.id}"]')`, 'the meeting');
      await shot(program, 'session-offline-launch');
      await click(program, 'main', `[data-meeting-row="${meeting.id}"]`);
      await waitInPage(program, 'main', `return document.querySelector('[data-detail=loaded]')`, 'the meeting opened');
      await shot(program, 'session-offline-meeting');

      // The service is back: the next call that needs a token refreshes it.
      await token.up();
      await reloadPage(program, 'main');
      assert.match(
        await waitInPage(
          program,
          'main',
          `return document.querySelector('[data-shell]') && document.querySelector('.orv-sidebar-user')?.textContent`,
          'the shell after the reload',
        ),
        /Ana Renewed/,
      );
    } finally {
      await program.stop();
      await token.close();
    }
  });

  test('ended by the service: the sign-in screen says so, and the same account signs in again to its data', async () => {
    const token = await tokenService((res) => {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { code: 400, message: 'USER_DISABLED', status: 'INVALID_ARGUMENT' } }));
    });
    const program = await startWith(token, { session: { ...ana, expired: true }, rows: { meetings: [meeting] } });
    try {
      const alert = await waitInPage(
        program,
        'main',
        `return document.querySelector('[data-screen="sign-in"] [role=alert]')?.textContent`,
        'the sign-in screen saying why',
        60000,
      );
      assert.equal(alert, 'Your session has ended. Sign in again to go on.');
      await shot(program, 'session-ended-signin');

      await click(program, 'main', 'Sign in with Email');
      await type(program, 'main', 'input[type=email]', ana.email);
      await type(program, 'main', 'input[type=password]', 'right-password');
      await click(program, 'main', 'button[type=submit]');
      await waitInPage(program, 'main', `return document.querySelector('[data-meeting-row="${meeting.id}"]')`, 'the kept meeting', 30000);
    } finally {
      await program.stop();
      await token.close();
    }
  });
});

describe('the session while the app runs', () => {
  test('ended by the service: the sync\'s refresh is refused and the page goes to the sign-in screen, saying so', async () => {
    const token = await tokenService((res) => {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { code: 400, message: 'USER_DISABLED', status: 'INVALID_ARGUMENT' } }));
    });
    // The backend refuses the token: the account was disabled after it was issued.
    fake.route('POST', '/v1/meetings', (req, res) => {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end('{}');
    });
    const program = await startWith(token, { session: ana, rows: { meetings: [meeting] } });
    try {
      await waitInPage(program, 'main', `return document.querySelector('[data-meeting-row="${meeting.id}"]')`, 'the shell', 60000);
      const edited = await post(program, 'main', {
        op: 'invoke',
        cmd: 'update_meeting_title',
        args: { meetingId: meeting.id, title: 'Planning, renamed' },
      });
      assert.ok('ok' in edited, JSON.stringify(edited));
      const alert = await waitInPage(
        program,
        'main',
        `return document.querySelector('[data-screen="sign-in"] [role=alert]')?.textContent`,
        'the sign-in screen saying why',
        30000,
      );
      assert.equal(alert, 'Your session has ended. Sign in again to go on.');
      const session = await post(program, 'main', { op: 'invoke', cmd: 'get_session' });
      assert.deepEqual(session, { err: 'session_ended: USER_DISABLED' });
      await shot(program, 'session-ended-while-running');
    } finally {
      await program.stop();
      await token.close();
      fake.route('POST', '/v1/meetings', (req, res) => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{}');
      });
    }
  });
});
