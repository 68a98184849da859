// Usage events as the analytics service receives them: the real program's main page,
// posthog-js inside the web view, and the fake ingestion server on 127.0.0.1.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click, inPage, startProgram, type, waitFor, waitInPage } from './harness.js';

let fake;
let home;
let program;

const named = (name) => fake.analyticsEvents().filter((e) => e.event === name);
const arrived = (name, count = 1) => waitFor(() => named(name).length >= count && named(name), `${count} × ${name}`);
const signIn = async () => {
  await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'sign-in screen');
  await click(program, 'main', 'Sign in with Email');
  await type(program, 'main', 'input[type=email]', 'ana@example.com');
  await type(program, 'main', 'input[type=password]', 'right-password');
  await click(program, 'main', 'button[type=submit]');
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');
};

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-analytics-'));
  program = await startProgram({ home, env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) }, keepHome: true });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
});

describe('usage events at the ingestion server', () => {
  test('a first start sends login_shown with the page super-properties', async () => {
    const [shown] = await arrived('login_shown');
    assert.equal(shown.api_key ?? shown.properties.token, 'phc_e2e_test_key');
    assert.equal(shown.properties.window, 'main');
    assert.equal(shown.properties.platform, 'linux');
    assert.equal(shown.properties.app_version, '0.1.28');
  });

  test('an e-mail sign-in sends signed_in, identifies the user and sends app_opened', async () => {
    await signIn();
    const [signedIn] = await arrived('signed_in');
    assert.equal(signedIn.properties.method, 'email');
    const [identify] = await arrived('$identify');
    assert.equal(identify.properties.distinct_id, 'user-ana');
    assert.equal(identify.$set?.email ?? identify.properties.$set?.email, 'ana@example.com');
    const [opened] = await arrived('app_opened');
    assert.equal(opened.properties.distinct_id, 'user-ana');
    assert.deepEqual([opened.properties.window, opened.properties.platform], ['main', 'linux']);
  });

  test('sign-out sends signed_out; events after it carry no super-properties until a reload', async () => {
    await click(program, 'main', '[data-nav="sign-out"]');
    const [out] = await arrived('signed_out');
    assert.equal(out.properties.distinct_id, 'user-ana');
    await signIn();
    const [, again] = await arrived('app_opened', 2);
    const [, signedIn] = await arrived('signed_in', 2);
    for (const e of [again, signedIn]) {
      assert.deepEqual([e.properties.window, e.properties.platform, e.properties.app_version], [undefined, undefined, undefined]);
    }
  });

  test('no event names a platform other than this one', async () => {
    const platforms = new Set(fake.analyticsEvents().map((e) => e.properties?.platform).filter(Boolean));
    assert.deepEqual([...platforms], ['linux']);
    // Nothing the page did not ask for: no page views or automatic clicks.
    const names = new Set(fake.analyticsEvents().map((e) => e.event));
    for (const automatic of ['$pageview', '$pageleave', '$autocapture', '$dead_click']) assert.ok(!names.has(automatic), automatic);
  });
});
