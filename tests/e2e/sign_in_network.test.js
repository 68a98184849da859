// The sign-in service behind a network that half works, as a relay of the test's own in
// front of the fake's Firebase routes plays it: a Wi-Fi joined before its portal accepts
// each call and never answers, a captive portal or a proxy answers with its own page
// (200 or 403, HTML). A launch with a token that ran out shows the app with the local
// data at once and refreshes behind it; a refusal for good still ends the session; a
// sign-in through a page says the service is out of reach. Real program, fake backend.

import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { refreshAnswer, startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, post, screenshot, startProgram, type, waitFor, waitInPage } from './harness.js';

const PAGE = '<!DOCTYPE html><html><body><h1>Guest Wi-Fi</h1><a href="/login">Accept the terms</a></body></html>';
const NETWORK_TEXT = "Couldn't reach the sign-in service. Check your connection and try again.";
const ENDED_TEXT = 'Your session has ended. Sign in again to go on.';

let fake;

before(async () => {
  fake = await startFakeBackend();
});

after(async () => {
  await fake?.close();
});

const ana = { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' };
const meeting = { id: 'm-kept', title: 'Planning with the design team', started_at: Date.now() - 3600000, status: 'done' };

// Stands between the program and the fake's Firebase routes: passes each call on, holds
// it open without an answer, or answers with the portal's page. Calls it holds go on to
// the fake once it passes again.
async function startRelay() {
  let mode = { kind: 'pass' };
  const held = [];
  const calls = [];
  const forward = async (call) => {
    const answer = await fetch(fake.origin + call.req.url, {
      method: call.req.method,
      headers: { 'content-type': call.req.headers['content-type'] ?? 'application/json' },
      body: call.body,
    });
    call.res.writeHead(answer.status, { 'content-type': answer.headers.get('content-type') ?? '' });
    call.res.end(Buffer.from(await answer.arrayBuffer()));
  };
  const answer = (call) => {
    if (mode.kind === 'stall') {
      call.open = true;
      call.res.on('close', () => (call.open = false));
      return held.push(call);
    }
    if (mode.kind === 'page') {
      call.res.writeHead(mode.status, { 'content-type': 'text/html; charset=utf-8' });
      return call.res.end(PAGE);
    }
    forward(call).catch(() => call.res.destroy());
  };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      calls.push(req.url.split('?')[0]);
      answer({ req, res, body: Buffer.concat(chunks) });
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    calls,
    // The calls it holds whose connection the program still keeps open.
    heldOpen: () => held.filter((c) => c.open).length,
    stall: () => (mode = { kind: 'stall' }),
    page: (status) => (mode = { kind: 'page', status }),
    pass: () => {
      mode = { kind: 'pass' };
      for (const call of held.splice(0)) if (call.open) answer(call);
    },
    close: () => {
      server.closeAllConnections();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

async function startWith(relay, seed) {
  const home = mkdtempSync(join(tmpdir(), 'orvane-e2e-signin-net-'));
  const file = fake.settingsFile(home, { analytics: false, firebaseAuth: relay.origin, firebaseToken: relay.origin });
  return startProgram({ home, seed, env: { ORVANE_AUTOMATION_CONFIG: file } });
}

const shot = async (program, name) =>
  writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));
const sidebarUser = (program, name, what, ms = 30000) =>
  waitInPage(
    program,
    'main',
    `const t = document.querySelector('[data-shell] .orv-sidebar-user')?.textContent; return t && t.includes(${JSON.stringify(name)}) && t`,
    what,
    ms,
  );
const meetingRow = (program, ms = 60000) =>
  waitInPage(program, 'main', `return document.querySelector('[data-meeting-row="${meeting.id}"]')`, 'the local meeting', ms);
// The sign-in screen's alert once no sign-in is under way.
const signInAlert = (program, what) =>
  waitInPage(
    program,
    'main',
    `const a = document.querySelector('[data-screen="sign-in"] [role=alert]');
     return a && !document.querySelector('button[type=submit][disabled]') && a.textContent`,
    what,
    30000,
  );
const expiredAna = { session: { ...ana, expired: true }, rows: { meetings: [meeting] } };

describe('a launch with a token that ran out, the service silent', () => {
  test('the app with the local data while the refresh is held, renewed once the service answers', async () => {
    const relay = await startRelay();
    relay.stall();
    fake.route('POST', '/v1/token', (req, res) => refreshAnswer(res, { ...ana, name: 'Ana Renewed' }));
    const program = await startWith(relay, expiredAna);
    try {
      await meetingRow(program);
      // Drawn while the refresh is still held open, not after the request gave up.
      assert.ok(relay.calls.includes('/v1/token'), relay.calls.join(', '));
      assert.equal(relay.heldOpen(), relay.calls.filter((c) => c === '/v1/token').length);
      assert.ok(relay.heldOpen() >= 1);
      assert.equal(await inPage(program, 'main', `return document.querySelector('main').dataset.state`), 'app');
      assert.match(await sidebarUser(program, 'Ana Lima', 'the stored user'), /Ana Lima/);
      await shot(program, 'signin-net-stalled-launch');
      await click(program, 'main', `[data-meeting-row="${meeting.id}"]`);
      await waitInPage(program, 'main', `return document.querySelector('[data-detail=loaded]')`, 'the meeting opened');
      assert.ok(relay.heldOpen() >= 1, 'the refresh still held while the meeting opened');
      await shot(program, 'signin-net-stalled-meeting');

      // The portal lets traffic through: the held refresh reaches the service.
      relay.pass();
      assert.match(await sidebarUser(program, 'Ana Renewed', 'the renewed user'), /Ana Renewed/);
      assert.equal(await inPage(program, 'main', `return document.querySelector('main').dataset.state`), 'app');
    } finally {
      await program.stop();
      await relay.close();
    }
  });

  test('refused for good once it answers: the sign-in screen says the session ended', async () => {
    const relay = await startRelay();
    relay.stall();
    fake.route('POST', '/v1/token', (req, res) => {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { code: 400, message: 'USER_DISABLED', status: 'INVALID_ARGUMENT' } }));
    });
    const program = await startWith(relay, expiredAna);
    try {
      await meetingRow(program);
      await waitFor(() => relay.heldOpen() >= 1, 'the refresh held');
      relay.pass();
      assert.equal(await signInAlert(program, 'the sign-in screen saying why'), ENDED_TEXT);
      assert.deepEqual(await post(program, 'main', { op: 'invoke', cmd: 'get_session' }), {
        err: 'session_ended: USER_DISABLED',
      });
      await shot(program, 'signin-net-stalled-then-ended');
    } finally {
      await program.stop();
      await relay.close();
    }
  });
});

describe("a portal's or a proxy's page in the service's place", () => {
  for (const status of [200, 403]) {
    test(`the refresh answered ${status} text/html: the app with the local data, renewed once it passes`, async () => {
      const relay = await startRelay();
      relay.page(status);
      fake.route('POST', '/v1/token', (req, res) => refreshAnswer(res, { ...ana, name: 'Ana Renewed' }));
      const program = await startWith(relay, expiredAna);
      try {
        await meetingRow(program);
        await waitFor(() => relay.calls.includes('/v1/token'), 'the refresh tried');
        const session = await post(program, 'main', { op: 'invoke', cmd: 'get_session' });
        assert.equal(session.ok?.name, 'Ana Lima', JSON.stringify(session));
        assert.equal(await inPage(program, 'main', `return document.querySelector('main').dataset.state`), 'app');
        assert.match(await sidebarUser(program, 'Ana Lima', 'the stored user'), /Ana Lima/);
        await shot(program, `signin-net-portal-${status}-launch`);

        relay.pass();
        const renewed = await post(program, 'main', { op: 'invoke', cmd: 'get_session' });
        assert.equal(renewed.ok?.name, 'Ana Renewed', JSON.stringify(renewed));
      } finally {
        await program.stop();
        await relay.close();
      }
    });
  }

  test('a sign-in through the page says the service is out of reach; through once it passes', async () => {
    const relay = await startRelay();
    const program = await startWith(relay, { rows: { meetings: [meeting] } });
    try {
      await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'the sign-in screen', 60000);
      await click(program, 'main', 'Sign in with Email');
      await type(program, 'main', 'input[type=email]', ana.email);
      await type(program, 'main', 'input[type=password]', 'right-password');
      for (const status of [403, 200]) {
        relay.page(status);
        const before = relay.calls.length;
        await click(program, 'main', 'button[type=submit]');
        await waitFor(() => relay.calls.length > before, 'the sign-in sent');
        assert.equal(await signInAlert(program, `the failure through a ${status} page`), NETWORK_TEXT);
        await shot(program, `signin-net-portal-${status}-sign-in`);
      }
      relay.pass();
      await click(program, 'main', 'button[type=submit]');
      await sidebarUser(program, 'Ana', 'the shell after the sign-in', 60000);
    } finally {
      await program.stop();
      await relay.close();
    }
  });
});
