// A program killed (SIGKILL) while its sign-in waits on the backend's bootstrap answer:
// on a new device, and as a second account after the first one's data was wiped. The
// next start, with no sign-in, brings the account's meetings from the backend.

import assert from 'node:assert/strict';
import { mkdtempSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { idToken, startFakeBackend } from './fake_backend.js';
import { binary, descendants, inPage, post, startProgram, waitFor, waitGone } from './harness.js';

const ACCOUNTS = {
  'ana@example.com': { localId: 'user-ana', name: 'Ana Lima', meetings: ['ana-1', 'ana-2'] },
  'bea@example.com': { localId: 'user-bea', name: 'Bea Costa', meetings: ['bea-1', 'bea-2', 'bea-3'] },
};

let fake;
const held = []; // bootstrap answers never given

const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};
// The account whose ID token a request carries.
const accountOf = (req) => {
  const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
  const claims = JSON.parse(Buffer.from(token.split('.')[1] ?? '', 'base64url').toString() || '{}');
  return Object.values(ACCOUNTS).find((a) => a.localId === claims.user_id);
};

before(async () => {
  fake = await startFakeBackend();
  fake.route('POST', '/v1/accounts:signInWithPassword', (req, res) => {
    const email = req.json?.email;
    const user = ACCOUNTS[email];
    if (!user) return json(res, 400, { error: { message: 'INVALID_LOGIN_CREDENTIALS' } });
    json(res, 200, { idToken: idToken({ ...user, email }), refreshToken: 'refresh-' + user.localId, localId: user.localId, expiresIn: '3600', email });
  });
  // The bootstrap answers only after the program is gone.
  fake.route('POST', '/v1/auth/bootstrap', (req, res) => held.push(res));
  fake.route('GET', '/v1/folders', (req, res) => json(res, 200, { folders: [] }));
  fake.route('GET', '/v1/templates', (req, res) => json(res, 200, { templates: [] }));
  fake.route('GET', '/v1/meetings', (req, res) => {
    const who = accountOf(req);
    if (!who) return json(res, 401, { error: 'unauthenticated' });
    json(res, 200, {
      meetings: who.meetings.map((id, i) => ({
        id,
        title: `Meeting ${id}`,
        started_at: 1765792800000 + i * 3600000,
        device_id: 'dev-remote',
        client_updated_at: 5,
      })),
    });
  });
});

after(async () => {
  for (const res of held) res.destroy();
  await fake?.close();
});

const invoke = async (program, cmd, args = {}) => {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};

// Kills the program itself (not the driver) with SIGKILL and waits until it and the web
// engine's processes are gone.
async function killProgram(program) {
  const own = realpathSync(binary);
  const all = descendants(program.driverPid());
  const target = all.find((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === own;
    } catch {
      return false;
    }
  });
  assert.ok(target, 'the running program');
  process.kill(target, 'SIGKILL');
  await waitGone(all, 30000);
  await program.stop();
}

describe('a sign-in cut short by SIGKILL', () => {
  const cases = [
    { name: 'the first sign-in on a new device', email: 'ana@example.com' },
    {
      name: 'another account after the wipe of the first',
      email: 'bea@example.com',
      seed: {
        session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
        rows: { meetings: [{ id: 'ana-local', title: 'Ana local', started_at: 1765792800000, status: 'done' }] },
      },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const home = mkdtempSync(join(tmpdir(), 'orvane-e2e-crash-'));
      const env = { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) };
      const account = ACCOUNTS[c.email];
      let program;
      try {
        program = await startProgram({ home, env, keepHome: true, seed: c.seed });
        // The page is ready: the shell of the seeded account, or the sign-in screen.
        const state = c.seed ? 'app' : 'login';
        await waitFor(
          () => inPage(program, 'main', `return document.querySelector('main')?.dataset.state === arguments[0]`, state),
          `the ${state} screen`,
          60000,
        );
        const bootstraps = () => fake.requests.filter((r) => r.path === '/v1/auth/bootstrap').length;
        const asked = bootstraps();
        // Sent without waiting for the answer, which never comes.
        await inPage(
          program,
          'main',
          `window.webkit.messageHandlers.orvane.postMessage(arguments[0]).catch(() => {});`,
          { op: 'invoke', cmd: 'sign_in_with_password', args: { email: c.email, password: 'pw' } },
        );
        await waitFor(() => bootstraps() > asked, 'the bootstrap request', 60000);
        await killProgram(program);
        program = undefined;

        const pagesBefore = fake.requests.filter((r) => r.path === '/v1/meetings').length;
        program = await startProgram({ home, env, keepHome: true });
        await waitFor(
          () => fake.requests.slice(pagesBefore).some((r) => r.path === '/v1/meetings' && accountOf(r) === account),
          `a meeting page for ${c.email} after the restart`,
          60000,
        );
        const session = await invoke(program, 'get_session');
        assert.equal(session?.user_id, account.localId);
        const listed = await waitFor(async () => {
          const ids = (await invoke(program, 'list_meetings')).map((m) => m.id).sort();
          return ids.length === account.meetings.length && ids;
        }, `the meetings of ${c.email}`, 60000);
        assert.deepEqual(listed, [...account.meetings].sort());
      } finally {
        await program?.stop();
        rmSync(home, { recursive: true, force: true });
      }
    });
  }
});
