// The main page's launch check in the real program, each case from a fresh start: a
// stored session, one whose token has run out, and none. The first document is handed
// what the check would learn and draws its screen from that; a token that ran out is
// refreshed through get_session behind the shell.

import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { refreshAnswer, startFakeBackend } from './fake_backend.js';
import { inPage, post, reloadPage, startProgram, waitInPage } from './harness.js';

let fake;

before(async () => {
  fake = await startFakeBackend();
});

after(async () => {
  await fake?.close();
});

const ana = { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' };

async function startWith(seed) {
  const home = mkdtempSync(join(tmpdir(), 'orvane-e2e-launch-'));
  return startProgram({ home, seed, env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) } });
}

// The commands the main window's pages invoked so far, in order.
async function calls(program) {
  const reply = await post(program, 'main', { op: 'invoke', cmd: 'e2e_page_calls' });
  assert.ok(Array.isArray(reply.ok), JSON.stringify(reply));
  return reply.ok;
}

const shellShown = (program) =>
  waitInPage(program, 'main', `return document.querySelector('[data-shell]') && document.querySelector('.orv-sidebar-user')?.textContent`, 'the shell');

describe('launch check', () => {
  test('a stored session: the first document draws the shell without asking, a reload asks', async () => {
    const program = await startWith({ session: ana });
    try {
      assert.match(await shellShown(program), /Ana Lima/);
      const first = await calls(program);
      assert.ok(!first.includes('get_session'), first.join(', '));
      assert.ok(!first.includes('host_platform'), first.join(', '));
      assert.equal(await inPage(program, 'main', 'return window.__ORVANE__.launch ?? null'), null);

      // The facts were for the first document only.
      await reloadPage(program, 'main');
      assert.match(await shellShown(program), /Ana Lima/);
      const later = (await calls(program)).slice(first.length);
      assert.ok(later.includes('get_session'), later.join(', '));
    } finally {
      await program.stop();
    }
  });

  test('the first document fetches each of its files once, the first screen\'s faces before its layout asks', async () => {
    const program = await startWith({ session: ana });
    try {
      await shellShown(program);
      const reply = await post(program, 'main', { op: 'invoke', cmd: 'e2e_page_loads' });
      const loaded = reply.ok;
      assert.ok(Array.isArray(loaded), JSON.stringify(reply));
      assert.deepEqual(loaded.filter((p, i) => loaded.indexOf(p) !== i), [], loaded.join(', '));
      // Preloaded, the faces are asked for with the scripts, before the logo; else each
      // only once a layout needs it, the logo among them.
      const logo = loaded.indexOf('/logo.png');
      for (const weight of [400, 500, 600, 700]) {
        const face = loaded.findIndex((p) => new RegExp(`/inter-latin-${weight}-normal-[\\w-]+\\.woff2$`).test(p));
        assert.ok(face >= 0 && face < logo, `${weight}: ${loaded.join(', ')}`);
      }
    } finally {
      await program.stop();
    }
  });

  test('a session whose token has run out: the shell at once, and get_session refreshes it behind', async () => {
    fake.route('POST', '/v1/token', (req, res) => refreshAnswer(res, { ...ana, name: 'Ana Renewed' }));
    const program = await startWith({ session: { ...ana, expired: true } });
    try {
      assert.match(await shellShown(program), /Ana (Lima|Renewed)/);
      assert.match(
        await waitInPage(
          program,
          'main',
          `const t = document.querySelector('.orv-sidebar-user')?.textContent; return t?.includes('Ana Renewed') && t`,
          'the renewed user',
        ),
        /Ana Renewed/,
      );
      assert.ok((await calls(program)).includes('get_session'));
      assert.ok(fake.requests.some((r) => r.method === 'POST' && r.path === '/v1/token'));
    } finally {
      await program.stop();
    }
  });

  test('no session: the sign-in screen, without asking', async () => {
    const program = await startWith(undefined);
    try {
      await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'the sign-in screen');
      assert.equal(await inPage(program, 'main', `return document.querySelector('main').dataset.state`), 'login');
      const first = await calls(program);
      assert.ok(!first.includes('get_session'), first.join(', '));
    } finally {
      await program.stop();
    }
  });
});
