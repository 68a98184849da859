// The page's look in the real web view: the static style sheet and the Inter faces load,
// the system's reduced-motion and dark-scheme preferences are followed while the page
// runs, and the main page's sign-in and shell are drawn in both palettes and languages.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, post, reloadPage, screenshot, startProgram, waitFor, waitInPage } from './harness.js';

let fake;
let home;
let program;

const appearance = (args) => post(program, 'main', { op: 'invoke', cmd: 'e2e_appearance', args });
const shot = async (name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));
const inShell = () => waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'shell');
// The animation each probe element runs now: the home view's live dot and a recording dot.
const animations = () =>
  inPage(
    program,
    'main',
    `if (!document.getElementById('e2e-live')) {
       const live = document.createElement('span');
       live.id = 'e2e-live';
       live.className = 'orvane-live-dot';
       const rec = document.createElement('span');
       rec.id = 'e2e-rec';
       rec.style.animation = 'orv-rec-pulse 1.4s ease-in-out infinite';
       document.body.append(live, rec);
     }
     return {
       reduce: matchMedia('(prefers-reduced-motion: reduce)').matches,
       live: getComputedStyle(document.getElementById('e2e-live')).animationName,
       rec: getComputedStyle(document.getElementById('e2e-rec')).animationName,
     };`,
  );

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-appearance-'));
  program = await startProgram({
    home,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home, { analytics: false }) },
    seed: { session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' } },
  });
  await inShell();
});

after(async () => {
  await program?.stop();
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
});

describe('the style sheet', () => {
  test('applies, and the Inter faces load', async () => {
    const sheet = await inPage(
      program,
      'main',
      `return { rules: document.styleSheets[0]?.cssRules.length ?? 0, margin: getComputedStyle(document.body).margin };`,
    );
    assert.ok(sheet.rules > 28, `rules: ${sheet.rules}`);
    assert.equal(sheet.margin, '0px');
    const loaded = await program.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       document.fonts.load('500 16px Inter', 'Orvane').then((faces) => done(faces.map((f) => f.family + ' ' + f.weight)), (e) => done(String(e)));`,
    );
    assert.deepEqual(loaded, ['Inter 500']);
  });
});

describe('reduced motion', () => {
  test('stops the live dot while the system asks for it, and only the live dot', async () => {
    assert.deepEqual(await animations(), { reduce: false, live: 'orvane-live-pulse', rec: 'orv-rec-pulse' });
    assert.deepEqual(await appearance({ reducedMotion: true }), { ok: null });
    // The engine restyles the page a moment after the preference changes.
    assert.deepEqual(await waitFor(async () => ((await animations()).live === 'none' ? animations() : null), 'a still live dot'), {
      reduce: true,
      live: 'none',
      rec: 'orv-rec-pulse',
    });
    assert.deepEqual(await appearance({ reducedMotion: false }), { ok: null });
    await waitFor(async () => (await animations()).live === 'orvane-live-pulse', 'the live dot moving again');
  });

  test('a mistyped preference is refused', async () => {
    assert.deepEqual(await appearance({ reducedMotion: 'yes' }), { err: 'reducedMotion and dark must be true or false' });
  });
});

describe('palettes', () => {
  test('the "system" theme follows a dark system at run time', async () => {
    const bg = () => inPage(program, 'main', `return document.documentElement.style.getPropertyValue('--bg')`);
    assert.equal(await bg(), '#f5f5f5');
    await shot('shell-light');
    assert.deepEqual(await appearance({ dark: true }), { ok: null });
    assert.equal(await waitFor(async () => (await bg()) === '#1a1614' && bg(), 'the dark palette'), '#1a1614');
    await shot('shell-dark');
    await reloadPage(program, 'main', `localStorage.setItem('orvane.locale', 'pt');`);
    await inShell();
    await waitInPage(program, 'main', `return document.querySelector('[data-sync-indicator]')?.textContent === 'Tudo sincronizado'`, 'pt');
    await shot('shell-dark-pt');
    await appearance({ dark: false });
    await waitFor(async () => (await bg()) === '#f5f5f5', 'the light palette');
    await shot('shell-light-pt');
    await inPage(program, 'main', `localStorage.setItem('orvane.locale', 'en');`);
  });

  test('the sign-in screen in both palettes and languages', async () => {
    await inPage(program, 'main', `document.querySelector('[data-nav="sign-out"]').click()`);
    await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'sign-in');
    await shot('signin-light');
    await appearance({ dark: true });
    await waitFor(
      () => inPage(program, 'main', `return getComputedStyle(document.querySelector('[data-screen="sign-in"]')).backgroundColor !== 'rgb(245, 245, 245)'`),
      'a dark sign-in screen',
    );
    await shot('signin-dark');
    await reloadPage(program, 'main', `localStorage.setItem('orvane.locale', 'pt');`);
    await waitInPage(program, 'main', `return document.querySelector('[data-screen="sign-in"]')`, 'sign-in');
    await shot('signin-dark-pt');
    await appearance({ dark: false });
    await shot('signin-light-pt');
  });
});
