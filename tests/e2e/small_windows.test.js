// The two small windows at start-up in the real program: they are made only once the main
// window's page has drawn its first screen (the application when signed in, the sign-in
// screen when not), and their pages load their own small scripts, not the main page's.

import assert from 'node:assert/strict';
import { after, afterEach, describe, test } from 'node:test';

import { inPage, post, startProgram, waitInPage } from './harness.js';

let program;
afterEach(async () => {
  await program?.stop();
  program = undefined;
});

// The scripts, style sheets and preloads a page's document names, its entry script, and
// the paths of every file the program served to its window (a load the security policy
// refused is never asked for).
const NAMED = `
  const path = (u) => new URL(u, location.href).pathname;
  const named = [...document.querySelectorAll('script[src], link[rel=modulepreload], link[rel=stylesheet]')]
    .map((e) => path(e.getAttribute('src') ?? e.getAttribute('href')));
  const entry = document.querySelector('script[type=module]')?.getAttribute('src') ?? null;
  return { named, entry: entry && path(entry) };`;

async function loads(label) {
  const reply = await post(program, label, { op: 'invoke', cmd: 'e2e_page_loads', args: { label } });
  assert.ok('ok' in reply, JSON.stringify(reply));
  return { ...(await inPage(program, label, NAMED)), loaded: reply.ok };
}

const scripts = (paths) => paths.filter((p) => p.endsWith('.js'));

async function checkStart(screen) {
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === '${screen}'`, screen);
  const first = await inPage(
    program,
    'main',
    `const mark = performance.getEntriesByName('first-screen')[0];
     return mark ? performance.timeOrigin + mark.startTime : null`,
  );
  assert.equal(typeof first, 'number', 'the main page marks its first screen');
  const main = await loads('main');
  assert.match(main.entry, /^\/assets\/index-[\w-]+\.js$/);
  assert.ok(main.loaded.includes(main.entry), JSON.stringify(main));

  for (const [label, page] of [
    ['recording-pill', 'pill'],
    ['meeting-detect', 'detect'],
  ]) {
    // Its page started loading once the window was made: after the main page's first screen.
    const made = await inPage(program, label, 'return performance.timeOrigin');
    assert.ok(made >= first, `${label}: made ${made - first} ms after the main page's first screen`);
    await waitInPage(program, label, `return document.querySelector('[data-page="${page}"]')`, `the ${page} view`);
    const own = await loads(label);
    assert.match(own.entry, new RegExp(`^/assets/${page}-[\\w-]+\\.js$`), label);
    // Every script and style sheet its document names was loaded, none refused: served to
    // its own view, or to the main page before it and then taken from the memory cache
    // that the windows' shared web process keeps.
    for (const p of own.named) {
      assert.ok(own.loaded.includes(p) || main.loaded.includes(p), `${label}: ${p} not loaded (${own.loaded})`);
    }
    // Not the main page's code: its entry, or any other script the main page names and the
    // small page does not.
    const mainOnly = scripts(main.named).filter((p) => !own.named.includes(p));
    assert.ok(mainOnly.includes(main.entry));
    assert.deepEqual(scripts(own.loaded).filter((p) => mainOnly.includes(p)), [], `${label}: the main page's scripts`);
    assert.ok(scripts(own.loaded).length < scripts(main.loaded).length, `${label}: ${own.loaded} vs ${main.loaded}`);
  }
}

describe('small windows at start-up', () => {
  test('signed in: made after the application is drawn, each with its own scripts', async () => {
    program = await startProgram({
      seed: { session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' } },
    });
    await checkStart('app');
  });

  test('signed out: made after the sign-in screen is drawn, each with its own scripts', async () => {
    program = await startProgram();
    await checkStart('login');
  });
});
