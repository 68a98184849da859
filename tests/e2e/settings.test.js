// The settings pages and the note templates in the real program against the fake backend:
// the profile card, the summary provider with a key of the user's own, the appearance, both
// interface languages and the transcription language; creating, editing and deleting a
// template; signing out from the profile page. Screenshots in light and dark.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click as clickIn, ensureOutDir, inPage, post, reloadPage, screenshot, startProgram, waitInPage } from './harness.js';

let fake;
let program;
let configDir;

const MEETING = { id: 'm-weekly', title: 'Weekly product sync' };

const shot = async (name) => writeFileSync(join(ensureOutDir(), `settings-${name}.png`), await screenshot(program, 'main'));
const js = (script, ...args) => inPage(program, 'main', script, ...args);
const waitFor = (script, what) => waitInPage(program, 'main', script, what);
const click = (selectorOrText) => clickIn(program, 'main', selectorOrText);
// Sets a field's value the way typing does, so React sees it.
const type = (selector, value) =>
  js(
    `const el = document.querySelector(arguments[0]);
     if (!el) throw new Error('no field ' + arguments[0]);
     const proto = Object.getPrototypeOf(el);
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));`,
    selector,
    value,
  );
const text = (selector) => js(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const marked = (list) =>
  js(`return [...document.querySelectorAll('[data-options="${list}"] [aria-checked="true"]')].map((b) => b.dataset.option)`);
const view = () => js(`return document.querySelector('[data-shell]')?.dataset.view`);
const requestsTo = (method, path) => fake.requests.filter((r) => r.method === method && r.path === path);
const command = async (cmd, args = {}) => {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};
// Waits on this side for something the fake backend records.
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
}
const WATCH_POLICY = `window.__violations = window.__violations ?? [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`;

// The sidebar shows the settings pages' entries only in its settings mode.
const settingsMode = () => js(`document.querySelector('[data-nav="settings"]')?.click()`);
async function openPreferences() {
  await settingsMode();
  await click('[data-nav="preferences"]');
  await waitFor(`return document.querySelector('[data-section="theme"]')`, 'the preferences page');
}

before(async () => {
  fake = await startFakeBackend();
  fake.route('GET', '/v1/feature-flags', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ byok_enabled: true }));
  });
  configDir = mkdtempSync(join(tmpdir(), 'orvane-e2e-settings-'));
  const start = Date.now() - 86_400_000;
  program = await startProgram({
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(configDir, { analytics: false }) },
    seed: {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: {
        meetings: [{ ...MEETING, started_at: start, ended_at: start + 1_800_000, duration_ms: 1_800_000, status: 'done' }],
        transcript_chunks: [{ meeting_id: MEETING.id, text: 'Let us review the launch plan.', start_ms: 0, end_ms: 4000 }],
      },
    },
  });
  await waitFor(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
  await js(WATCH_POLICY);
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (configDir) rmSync(configDir, { recursive: true, force: true });
});

describe('profile page', () => {
  test('shows who is signed in and the About card', async () => {
    await click('[data-nav="settings"]');
    assert.equal(await view(), 'settings-profile');
    assert.equal(await waitFor(`return document.querySelector('[data-profile-name]')?.textContent`, 'name'), 'Ana Lima');
    assert.equal(await text('[data-profile-email]'), 'ana@example.com');
    assert.equal(await text('[data-profile-initial]'), 'A');
    assert.ok(await js(`return !!document.querySelector('[data-card="about"]')`));
    await shot('profile-light');
  });
});

describe('preferences page', () => {
  test('a failed read of the provider settings shows as a failure, then recovers', async () => {
    let failures = 1;
    fake.route('GET', '/v1/me/llm', (req, res) => {
      if (failures-- > 0) {
        res.writeHead(503, { 'content-type': 'text/plain' });
        return res.end('down for maintenance');
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(fake.llm));
    });
    await openPreferences();
    const failure = await waitFor(
      `const alert = document.querySelector('[data-provider-failed] [role=alert]');
       return alert && [alert.firstChild.textContent, alert.querySelector('[data-error-detail]')?.textContent]`,
      'failure',
    );
    // The readable line, and under it the command's text: the backend's 503 is its kill switch.
    assert.deepEqual(failure, ["Couldn't load your summary provider settings.", 'kill_switched']);
    assert.deepEqual(await marked('provider'), []);
    await shot('provider-failed');
    await click('Try again');
    await waitFor(`return document.querySelector('[data-options="provider"]')`, 'the provider list');
    assert.deepEqual(await marked('provider'), ['orvane']);
  });

  test('an own OpenAI key: a malformed one is refused, a good one is saved and used', async () => {
    await click('[data-options="provider"] [data-option="openai"]');
    assert.deepEqual(await marked('provider'), ['openai']);
    // No key yet: the choice is only marked until a key is saved.
    assert.equal(requestsTo('PUT', '/v1/me/llm').length, 0);
    await type('[data-key-panel="openai"] input', 'not-a-key');
    await click('[data-key-panel="openai"] .orv-button-brand');
    const refused = await waitFor(`return document.querySelector('[data-key-panel] [role=alert]')?.textContent`, 'refusal');
    assert.equal(refused, 'That key does not look right. Check it and paste it again.');

    await type('[data-key-panel="openai"] input', 'sk-test-1234abcd');
    await click('[data-key-panel="openai"] .orv-button-brand');
    const saved = await waitFor(`return document.querySelector('[data-key-saved]')?.textContent`, 'saved key');
    assert.equal(saved, 'Key saved, ends in abcd');
    assert.deepEqual(
      requestsTo('PUT', '/v1/me/llm/keys/openai').map((r) => r.json),
      [{ key: 'not-a-key' }, { key: 'sk-test-1234abcd' }],
    );
    assert.deepEqual(requestsTo('PUT', '/v1/me/llm').map((r) => r.json), [{ provider: 'openai' }]);
    assert.equal(fake.llm.provider, 'openai');
    await shot('preferences-light');
  });

  test('back to Orvane is sent at once; the transcription language is stored', async () => {
    await click('[data-options="provider"] [data-option="orvane"]');
    await waitFor(`return !document.querySelector('[data-key-panel]')`, 'no key panel');
    assert.deepEqual(await marked('provider'), ['orvane']);
    await until(() => requestsTo('PUT', '/v1/me/llm').length === 2, 'the provider sent');
    assert.deepEqual(requestsTo('PUT', '/v1/me/llm').map((r) => r.json.provider), ['openai', 'orvane']);
    assert.equal(fake.llm.provider, 'orvane');
    assert.deepEqual(fake.llm.keys, { openai: { last4: 'abcd' } });

    await type('[data-select="transcription-language"]', 'de');
    await waitFor(`return document.querySelector('[data-select="transcription-language"]').value === 'de'`, 'language shown');
    assert.equal(await command('get_active_language'), 'de');
  });

  test('the dark palette and the Portuguese interface switch at once', async () => {
    await click('[data-options="theme"] [data-option="dark"]');
    assert.equal(await js(`return document.documentElement.style.getPropertyValue('--bg')`), '#1a1614');
    assert.equal(await js(`return localStorage.getItem('orvane.theme')`), 'dark');
    await shot('preferences-dark');
    await click('[data-nav="profile"]');
    await waitFor(`return document.querySelector('[data-profile-name]')`, 'profile');
    await shot('profile-dark');

    await openPreferences();
    await type('[data-select="app-language"]', 'pt');
    assert.equal(await text('.orv-settings-title'), 'Preferências');
    assert.equal(await js(`return localStorage.getItem('orvane.locale')`), 'pt');
    // The transcription language is a separate choice.
    assert.equal(await js(`return document.querySelector('[data-select="transcription-language"]').value`), 'de');
    await shot('preferences-dark-pt');
    await click('[data-options="theme"] [data-option="light"]');
    await shot('preferences-light-pt');
    await click('[data-nav="profile"]');
    await waitFor(`return document.querySelector('[data-profile-name]')`, 'profile');
    assert.equal(await text('[data-action="sign-out"]'), 'Sair');
    await shot('profile-light-pt');

    await openPreferences();
    await type('[data-select="app-language"]', 'en');
    assert.equal(await text('.orv-settings-title'), 'Preferences');
  });

  test('after a reload the choices are still there', async () => {
    await reloadPage(program, 'main');
    await waitFor(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
    await js(WATCH_POLICY);
    await openPreferences();
    assert.deepEqual(await marked('theme'), ['light']);
    assert.deepEqual(await marked('provider'), ['orvane']);
    assert.equal(await js(`return document.querySelector('[data-select="app-language"]').value`), 'en');
    assert.equal(await js(`return document.querySelector('[data-select="transcription-language"]').value`), 'de');
  });
});

// The manager lives in the meeting detail view, behind its "Enhanced notes" picker.
describe('note templates', () => {
  const dialog = (selector) => `document.querySelector('[data-dialog="templates"] ${selector}')`;

  test('create, edit and delete a template', async () => {
    await click('[data-nav="back-to-app"]');
    await click('[data-nav="all-notes"]');
    await click(`[data-meeting-row="${MEETING.id}"]`);
    await waitFor(`return document.querySelector('[data-detail=loaded] [data-template-picker] button')`, 'the template picker');
    await click('[data-template-picker] button');
    await click('[data-action="manage-templates"]');
    await waitFor(`return ${dialog('[data-template-readonly]')}`, 'the first built-in, read-only');
    await shot('templates-builtin-light');

    await click('[data-dialog="templates"] [data-action="new-template"]');
    await type('[data-field="title"]', 'Customer call');
    await type('[data-field="context"]', 'A call with a customer about their account.');
    await click('[data-action="add-section"]');
    await type('[data-field="section-title"]', 'Requests');
    await type('[data-field="section-instructions"]', 'What the customer asked for.');
    await click('[data-action="save-template"]');
    await waitFor(`return document.querySelector('[data-action="delete-template"]')`, 'saved');
    let stored = await command('list_templates');
    assert.equal(stored.length, 1);
    assert.equal(stored[0].title, 'Customer call');
    assert.deepEqual(
      stored[0].sections.map((s) => [s.title, s.instructions]),
      [['Requests', 'What the customer asked for.']],
    );
    const id = stored[0].id;
    await shot('templates-editor-light');

    await type('[data-field="title"]', 'Customer call (renewals)');
    await click('[data-action="save-template"]');
    await waitFor(
      `return document.querySelector('[data-template-row="${id}"]')?.textContent === 'Customer call (renewals)'`,
      'the renamed row',
    );
    stored = await command('list_templates');
    assert.deepEqual(stored.map((s) => [s.id, s.title]), [[id, 'Customer call (renewals)']]);

    // Deleting asks through the web view's confirmation; the test answers it.
    await js(`window.confirm = () => true`);
    await click('[data-action="delete-template"]');
    await waitFor(`return !document.querySelector('[data-template-row="${id}"]')`, 'the row gone');
    assert.deepEqual(await command('list_templates'), []);
    await click('[data-dialog="templates"] [aria-label="Close"]');
  });
});

describe('signing out', () => {
  test('no page broke the security policy', async () => {
    assert.deepEqual(await js('return window.__violations'), []);
  });

  test('the profile page signs out to the sign-in screen', async () => {
    await settingsMode();
    await click('[data-nav="profile"]');
    await waitFor(`return document.querySelector('[data-action="sign-out"]')`, 'profile');
    await click('[data-action="sign-out"]');
    // Changes not yet synced (the templates) make the shell ask first.
    const where = await waitFor(
      `return document.querySelector('main')?.dataset.state === 'login' ? 'login'
         : document.querySelector('[data-dialog="sign-out"] [data-action="confirm"]') ? 'asked' : null`,
      'sign-out answered',
    );
    if (where === 'asked') await click('[data-dialog="sign-out"] [data-action="confirm"]');
    await waitFor(`return document.querySelector('main')?.dataset.state === 'login'`, 'the sign-in screen');
  });
});
