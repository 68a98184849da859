// A new user's first start against the fake backend: the sign-in screen, a wrong and a
// right password, the shell, its navigation and shortcuts, sign-out, both palettes and
// both languages.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';

import { startFakeBackend } from './fake_backend.js';
import {
  click as harnessClick,
  ensureOutDir,
  inPage,
  reloadPage,
  screenshot,
  startProgram,
  type as harnessType,
  waitInPage,
} from './harness.js';

const require = createRequire(import.meta.url);
const { By, Key } = require('selenium-webdriver');

let fake;
let home;
let program;

const shot = async (name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));
const click = (selectorOrText) => harnessClick(program, 'main', selectorOrText);
const type = (selector, value) => harnessType(program, 'main', selector, value);
const state = () => inPage(program, 'main', `return document.querySelector('main')?.dataset.state`);
// Records every security-policy violation of the page from now on.
const WATCH_POLICY = `window.__violations = window.__violations ?? [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`;

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-signin-'));
  const env = { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) };
  program = await startProgram({ home, env, keepHome: true });
  await inPage(program, 'main', WATCH_POLICY);
});

after(async () => {
  await program?.stop();
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
});

describe('first start', () => {
  test('shows the sign-in screen', async () => {
    await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'sign-in screen');
    assert.equal(await state(), 'login');
    await shot('signin-light');
  });

  test('Tab draws a ring around each sign-in button', async () => {
    const rings = [];
    for (let i = 0; i < 2; i++) {
      await program.driver.actions().sendKeys(Key.TAB).perform();
      rings.push(
        await inPage(
          program,
          'main',
          `const el = document.activeElement;
           const s = getComputedStyle(el);
           return [el.textContent.trim(), s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0];`,
        ),
      );
    }
    await shot('signin-focus-light');
    assert.deepEqual(rings, [
      ['Sign in with Google', true],
      ['Sign in with Email', true],
    ]);
    await inPage(program, 'main', `document.activeElement.blur()`);
  });

  test('an alert goes once a field is typed in, though the field then stops the submit itself', async () => {
    await click('Sign in with Email');
    const alert = () => inPage(program, 'main', `return document.querySelector('[role=alert]')?.textContent ?? null`);
    const submit = await program.driver.findElement(By.css('button[type=submit]'));
    await submit.click();
    assert.equal(
      await waitInPage(program, 'main', `return document.querySelector('[role=alert]')?.textContent`, 'alert'),
      'Email and password are required.',
    );
    await program.driver.findElement(By.css('input[type=email]')).sendKeys('ana@');
    await program.driver.findElement(By.css('input[type=password]')).sendKeys('pw');
    await submit.click();
    assert.equal(
      await inPage(program, 'main', `return document.querySelector('input[type=email]').validity.valid`),
      false,
      'the web view does not take "ana@" for an e-mail',
    );
    assert.equal(await alert(), null);
    assert.equal(fake.requests.filter((r) => r.path === '/v1/accounts:signInWithPassword').length, 0);
    await shot('signin-malformed-email');
    await type('input[type=email]', '');
    await type('input[type=password]', '');
    await click('← Back');
  });

  test('a wrong password shows a readable error; a right one opens the shell', async () => {
    await click('Sign in with Email');
    await type('input[type=email]', 'ana@example.com');
    await type('input[type=password]', 'wrong');
    await click('button[type=submit]');
    const error = await waitInPage(program, 'main', `return document.querySelector('[role=alert]')?.textContent`, 'error');
    assert.equal(error, "That email and password don't match an account.");
    await shot('signin-error');

    await type('input[type=password]', 'right-password');
    await click('button[type=submit]');
    await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');
    // Until the session's user has loaded the sidebar shows a placeholder in its place.
    const name = await waitInPage(
      program,
      'main',
      `const text = document.querySelector('[data-user-name]')?.textContent;
       return text && text !== 'Signed in' ? text : null`,
      'user',
    );
    assert.equal(name, 'Ana Lima');
    const signIn = fake.requests.filter((r) => r.path === '/v1/accounts:signInWithPassword');
    assert.deepEqual(
      signIn.map((r) => r.json),
      [
        { email: 'ana@example.com', password: 'wrong', returnSecureToken: true },
        { email: 'ana@example.com', password: 'right-password', returnSecureToken: true },
      ],
    );
    await shot('shell-light');
  });
});

describe('the shell', () => {
  test('navigates by the sidebar and collapses with Ctrl+B', async () => {
    await click('[data-nav="settings"]');
    assert.equal(await inPage(program, 'main', `return document.querySelector('[data-shell]').dataset.view`), 'settings-profile');
    await click('[data-nav="back-to-app"]');
    await click('[data-nav="all-notes"]');
    assert.equal(await inPage(program, 'main', `return document.querySelector('[data-shell]').dataset.view`), 'meetings');
    await inPage(program, 'main', `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true }))`);
    assert.equal(await inPage(program, 'main', `return document.querySelector('nav').dataset.sidebar`), 'collapsed');
    await inPage(program, 'main', `window.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', ctrlKey: true }))`);
  });

  test('follows a dark theme and a language change at run time', async () => {
    await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', 'dark'); localStorage.setItem('orvane.locale', 'pt');`);
    await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell after reload');
    await inPage(program, 'main', WATCH_POLICY);
    const bg = await inPage(program, 'main', `return document.documentElement.style.getPropertyValue('--bg')`);
    assert.equal(bg, '#1a1614');
    const sync = await waitInPage(program, 'main', `return document.querySelector('[data-sync-indicator]')?.textContent`, 'sync');
    assert.equal(sync, 'Tudo sincronizado');
    await shot('shell-dark-pt');
    await reloadPage(program, 'main', `localStorage.setItem('orvane.locale', 'en');`);
    await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');
    await inPage(program, 'main', WATCH_POLICY);
    await shot('shell-dark');
    await inPage(program, 'main', `localStorage.setItem('orvane.theme', 'light');`);
  });

  test('no page broke the security policy', async () => {
    assert.deepEqual(await inPage(program, 'main', 'return window.__violations'), []);
  });

  test('signing out returns to the sign-in screen and the session is gone after a restart', async () => {
    await click('[data-nav="sign-out"]');
    await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'login'`, 'login');
    await program.stop();
    program = await startProgram({ home, env: { ORVANE_AUTOMATION_CONFIG: join(home, 'services.json') }, keepHome: true });
    await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'login'`, 'login');
  });
});
