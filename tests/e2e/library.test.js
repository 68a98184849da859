// Finding meetings again from the screens: home by day, folders made, renamed, filled by
// the menu and by dragging, and deleted, the search palette by title and by summary, and
// a long library's list read a page at a time with only the rows in view drawn.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By } from 'selenium-webdriver';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, reloadPage, screenshot, startProgram, waitInPage } from './harness.js';

const DAY = 86_400_000;
// The program runs with TZ=UTC.
const midnight = Math.floor(Date.now() / DAY) * DAY;
const seeded = [
  { id: 'm-today', title: 'Quarterly roadmap review', started_at: midnight + 60_000, duration_ms: 2_460_000 },
  { id: 'm-yesterday', title: 'Hiring sync', started_at: midnight - DAY + 10 * 3_600_000, duration_ms: 1_500_000 },
  { id: 'm-earlier', title: 'Design critique', started_at: midnight - 3 * DAY + 14 * 3_600_000, duration_ms: 45_000 },
  { id: 'm-old', title: 'Budget planning', started_at: midnight - 40 * DAY + 9 * 3_600_000, duration_ms: 3_660_000 },
];

let fake;
let home;
let program;

const shot = async (name) => writeFileSync(join(ensureOutDir(), `library-${name}.png`), await screenshot(program, 'main'));
const run = (script, ...args) => inPage(program, 'main', script, ...args);
const waitFor = (script, what) => waitInPage(program, 'main', script, what);
const click = (selector) =>
  run(
    `const el = document.querySelector(arguments[0]);
     if (!el) throw new Error('nothing to click: ' + arguments[0]);
     el.click();`,
    selector,
  );
const clickText = (text, scope = 'body') =>
  run(
    `const el = [...document.querySelector(arguments[1]).querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
     if (!el) throw new Error('no button ' + arguments[0]);
     el.click();`,
    text,
    scope,
  );
// Types into the focused field as the keyboard would reach React: value, input event.
const typeFocused = (value) =>
  run(
    `const el = document.activeElement;
     if (!(el instanceof HTMLInputElement)) throw new Error('no focused field');
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    value,
  );
const pressFocused = (key) =>
  run(`document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], bubbles: true }))`, key);
const view = () => run(`return document.querySelector('[data-shell]').dataset.view`);
const rows = () => run(`return [...document.querySelectorAll('[data-meeting-row]')].map((r) => r.dataset.meetingRow)`);
const folderEntries = () =>
  run(`return [...document.querySelectorAll('[data-nav^="folder:"]')].map((b) => b.textContent.trim())`);
const folderSelector = (name) =>
  run(
    `const b = [...document.querySelectorAll('[data-nav^="folder:"]')].find((e) => e.textContent.trim() === arguments[0]);
     return b ? '[data-nav="' + b.dataset.nav + '"]' : null;`,
    name,
  );
const openMeetingMenu = (id) => click(`[data-meeting-row="${id}"] [data-action="meeting-options"]`);
const showAllNotes = async () => {
  await click('[data-nav="all-notes"]');
  await waitFor(`return document.querySelector('[data-view-frame="meetings"] [data-meeting-row]')`, 'all notes');
};
const reloadWithTheme = async (theme) => {
  await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', arguments[0]);`, theme);
  await waitFor(`return document.querySelector('[data-view-frame="home"] [data-meeting-row]')`, 'home after reload');
};

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-library-'));
  program = await startProgram({
    home,
    keepHome: true,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) },
    seed: {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: {
        meetings: seeded.map((m) => ({ ...m, ended_at: m.started_at + m.duration_ms, status: 'done' })),
        summaries: [
          { meeting_id: 'm-earlier', summary_text: 'We chose the pelican logo for the launch.', model_used: 'seed', created_at: 1 },
        ],
      },
    },
  });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('home', () => {
  test('lists the seeded meetings under their days', async () => {
    await waitFor(`return document.querySelectorAll('[data-view-frame="home"] [data-meeting-row]').length === 4`, 'four rows');
    const groups = await run(
      `return [...document.querySelectorAll('[data-day-group]')].map((g) =>
         [g.dataset.dayGroup, [...g.querySelectorAll('[data-meeting-row]')].map((r) => r.dataset.meetingRow)])`,
    );
    const weekday = new Date(seeded[2].started_at).toLocaleDateString('en-US', { weekday: 'long', timeZone: 'UTC' });
    const date = new Date(seeded[3].started_at).toLocaleDateString('en-US', {
      year: 'numeric',
      month: 'short',
      day: 'numeric',
      timeZone: 'UTC',
    });
    assert.deepEqual(groups, [
      ['Today', ['m-today']],
      ['Yesterday', ['m-yesterday']],
      [weekday, ['m-earlier']],
      [date, ['m-old']],
    ]);
    const line = await run(`return document.querySelector('[data-meeting-row="m-today"]').innerText`);
    assert.match(line, /Quarterly roadmap review\s+00:01 {2}· {2}41m/);
    await shot('home-light');
    await openMeetingMenu('m-today');
    await waitFor(`return document.querySelector('[data-meeting-menu]')`, 'menu');
    await shot('menu-light');
    await pressFocused('Escape');
    await run(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))`);
  });
});

describe('folders', () => {
  test('a new context is created with Enter and opened empty', async () => {
    await click('[data-action="new-context"]');
    await waitFor(`return document.activeElement?.matches('[data-context-name]')`, 'name field focused');
    assert.equal(await run(`return document.activeElement.maxLength`), 100);
    await typeFocused('Clients');
    await pressFocused('Enter');
    await waitFor(`return document.querySelector('[data-empty-folder]')`, 'the empty folder view');
    assert.equal(await view(), 'folder');
    assert.deepEqual(await folderEntries(), ['Clients']);
    assert.equal(await run(`return document.querySelector('[data-list-heading]').textContent`), 'Clients');
    await shot('folder-empty-light');
  });

  test('renaming it through its menu', async () => {
    await click(`${await folderSelector('Clients')} + span [data-action="folder-options"]`);
    await clickText('Rename', '[data-folder-menu]');
    await waitFor(`return document.activeElement?.matches('[data-context-name]')`, 'rename field');
    assert.equal(await run(`return document.activeElement.value`), 'Clients');
    await typeFocused('Clients 2026');
    await pressFocused('Enter');
    await waitFor(`return [...document.querySelectorAll('[data-nav^="folder:"]')].some((b) => b.textContent.trim() === 'Clients 2026')`, 'renamed');
    assert.deepEqual(await folderEntries(), ['Clients 2026']);
  });

  test('meetings go in by the meeting menu and by dragging', async () => {
    await showAllNotes();
    await openMeetingMenu('m-today');
    await clickText('Move to context', '[data-meeting-menu]');
    await waitFor(`return document.querySelector('[data-meeting-menu] [data-folder-picker]')`, 'picker');
    await shot('move-picker-light');
    await click(`[data-meeting-menu] [data-folder-option]:not([data-folder-option=""])`);

    // A drag of the row onto the folder entry, as the web view delivers it.
    const target = await folderSelector('Clients 2026');
    await run(
      `const data = (window.__drag = new DataTransfer());
       const row = document.querySelector('[data-meeting-row="m-yesterday"]');
       const entry = document.querySelector(arguments[0]).parentElement;
       row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: data }));
       entry.dispatchEvent(new DragEvent('dragenter', { bubbles: true, cancelable: true, dataTransfer: data }));
       entry.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: data }));`,
      target,
    );
    await waitFor(`return document.querySelector(${JSON.stringify(target)}).parentElement.dataset.dropTarget === 'true'`, 'outline');
    await shot('drag-light');
    await run(
      `const data = window.__drag;
       const entry = document.querySelector(arguments[0]).parentElement;
       entry.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: data }));
       document.querySelector('[data-meeting-row="m-yesterday"]').dispatchEvent(new DragEvent('dragend', { bubbles: true, dataTransfer: data }));`,
      target,
    );
    await click(target);
    await waitFor(
      `return document.querySelectorAll('[data-view-frame="folder"] [data-meeting-row]').length === 2`,
      'two meetings in the folder',
    );
    assert.deepEqual(await rows(), ['m-today', 'm-yesterday']);
    await shot('folder-light');
  });

  test('deleting the shown folder keeps its meetings and shows All notes', async () => {
    await click(`${await folderSelector('Clients 2026')} + span [data-action="folder-options"]`);
    await clickText('Delete', '[data-folder-menu]');
    const confirm = await run(`return document.querySelector('[data-folder-menu]').innerText`);
    assert.match(confirm, /Delete "Clients 2026"\? Notes inside it are kept and go back to All notes\./);
    await shot('folder-delete-light');
    await clickText('Yes, delete', '[data-folder-menu]');
    await waitFor(`return document.querySelector('[data-shell]').dataset.view === 'meetings'`, 'all notes');
    assert.deepEqual(await folderEntries(), []);
    await waitFor(`return document.querySelectorAll('[data-view-frame="meetings"] [data-meeting-row]').length === 4`, 'all four');
  });
});

describe('search palette', () => {
  const search = async (text, want) => {
    await run(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }))`);
    await waitFor(`return document.activeElement?.matches('[data-palette-input]')`, 'palette focused');
    await typeFocused(text);
    await waitFor(
      `const r = [...document.querySelectorAll('[data-palette-result]')].map((e) => e.dataset.paletteResult);
       return r.length === 1 && r[0] === arguments[0];`.replace('arguments[0]', JSON.stringify(want)),
      `result ${want}`,
    );
  };

  test('finds a meeting by its title and opens it with Enter', async () => {
    await search('roadm', 'm-today');
    await shot('palette-light');
    await pressFocused('Enter');
    await waitFor(`return document.querySelector('[data-view-frame="meeting"]')?.dataset.meetingId === 'm-today'`, 'opened');
    assert.equal(await run(`return document.querySelector('[data-search-palette]')`), null);
  });

  test('finds a meeting by its summary and opens it with the keyboard', async () => {
    await search('pelican', 'm-earlier');
    await pressFocused('ArrowDown');
    await pressFocused('Enter');
    await waitFor(`return document.querySelector('[data-view-frame="meeting"]')?.dataset.meetingId === 'm-earlier'`, 'opened');
  });

  test('Escape closes it; a word nothing has says so', async () => {
    await run(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }))`);
    await waitFor(`return document.activeElement?.matches('[data-palette-input]')`, 'palette');
    await typeFocused('zebra');
    await waitFor(`return document.querySelector('[data-palette-body]').innerText.includes('No meetings match.')`, 'none');
    await pressFocused('Escape');
    await waitFor(`return !document.querySelector('[data-search-palette]')`, 'closed');
  });
});

describe('dark palette', () => {
  test('the same screens in the dark', async () => {
    await reloadWithTheme('dark');
    await shot('home-dark');
    await openMeetingMenu('m-today');
    await clickText('Move to context', '[data-meeting-menu]');
    await shot('move-picker-dark');
    await run(`document.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))`);
    await click('[data-action="new-context"]');
    await waitFor(`return document.activeElement?.matches('[data-context-name]')`, 'name field focused');
    await typeFocused('Research');
    await pressFocused('Enter');
    await waitFor(`return document.querySelector('[data-empty-folder]')`, 'the empty folder view');
    await shot('folder-empty-dark');
    await showAllNotes();
    await shot('meetings-dark');
    await run(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true }))`);
    await waitFor(`return document.activeElement?.matches('[data-palette-input]')`, 'palette');
    await typeFocused('plan');
    await waitFor(`return document.querySelectorAll('[data-palette-result]').length === 1`, 'results');
    await shot('palette-dark');
    await pressFocused('Escape');
    await run(`localStorage.setItem('orvane.theme', 'light')`);
  });
});

describe('a long library', () => {
  // 450 meetings, an hour apart, "seed-0" the newest: three pages of the list.
  const COUNT = 450;
  let big;
  let bigFake;
  let bigHome;
  const page = (script, ...args) => inPage(big, 'main', script, ...args);
  const until = (script, what) => waitInPage(big, 'main', script, what, 30000);
  const bigShot = async (name) => writeFileSync(join(ensureOutDir(), `library-long-${name}.png`), await screenshot(big, 'main'));
  const BOX = `document.querySelector('[data-scroll-box]')`;
  const box = () => page(`const b = ${BOX}; return { top: b.scrollTop, height: b.scrollHeight, client: b.clientHeight };`);
  // The rows in the document, with where each sits against the scroll box's view.
  const drawn = () =>
    page(
      `const view = ${BOX}.getBoundingClientRect();
       return [...document.querySelectorAll('[data-view-frame="meetings"] [data-meeting-row]')].map((r) => {
         const b = r.getBoundingClientRect();
         return { id: r.dataset.meetingRow, top: b.top - view.top, bottom: b.bottom - view.top };
       });`,
    );
  const index = (id) => Number(id.replace('seed-', ''));
  // A real wheel turn over the list. The driver's wheel sends the difference from its
  // previous turn, so the turns given here are totals since the start.
  let wheeled = 0;
  const wheelTo = async (total) => {
    const [x, y] = await page(`const r = ${BOX}.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`);
    await big.driver.actions().move({ x, y }).scroll(x, y, 0, total).perform();
    wheeled = total;
  };

  before(async () => {
    bigFake = await startFakeBackend();
    bigHome = mkdtempSync(join(tmpdir(), 'orvane-e2e-long-'));
    big = await startProgram({
      home: bigHome,
      keepHome: true,
      env: { ORVANE_AUTOMATION_CONFIG: bigFake.settingsFile(bigHome) },
      seed: { session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' }, generate_meetings: COUNT },
    });
    await until(`return document.querySelector('[data-view-frame="home"] [data-meeting-row]')`, 'home');
  });
  after(async () => {
    await big?.stop();
    await bigFake?.close();
    if (bigHome) rmSync(bigHome, { recursive: true, force: true });
  });

  test('All notes draws the rows in view and shows more a page at a time', async () => {
    await page(`document.querySelector('[data-nav="all-notes"]').click()`);
    await until(`return document.querySelector('[data-view-frame="meetings"] [data-action="show-more"]')`, 'the first page');
    const first = await drawn();
    const { client } = await box();
    assert.equal(first[0].id, 'seed-0');
    // The rows drawn reach past the view's bottom, and are few: not the 200 read.
    assert.ok(first[first.length - 1].bottom >= client, `rows drawn to ${first[first.length - 1].bottom} of ${client} px`);
    assert.ok(first.length < 60, `${first.length} rows drawn`);
    let height = (await box()).height;
    for (const more of [true, false]) {
      await page(`document.querySelector('[data-action="show-more"]').click()`);
      await until(`return ${BOX}.scrollHeight > ${height}`, 'a longer list');
      height = (await box()).height;
      assert.equal(await page(`return !!document.querySelector('[data-action="show-more"]')`), more);
      assert.ok((await drawn()).length < 60);
    }
    // Every meeting's row has its place: 450 rows of 52 px and the day headings.
    assert.ok(height > COUNT * 52, `list height ${height}`);
    await bigShot('top');
  });

  test('rows are drawn as the list scrolls', async () => {
    await wheelTo(14000);
    // The wheel's scroll may run over several frames: wait until it has come to rest.
    const deadline = Date.now() + 30000;
    for (;;) {
      const rest = await big.driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const b = ${BOX}, top = b.scrollTop;
         requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(b.scrollTop === top ? top : null))));`,
      );
      if (rest !== null && rest > 10000) break;
      if (Date.now() > deadline) throw new Error(`the wheel turn did not come to rest past 10000 px (${rest})`);
    }
    await until(
      `const view = ${BOX}.getBoundingClientRect();
       const rows = [...document.querySelectorAll('[data-meeting-row]')];
       const numbers = rows.map((r) => Number(r.dataset.meetingRow.replace('seed-', '')));
       return rows.length > 0 && Math.min(...numbers) > 150 && rows[rows.length - 1].getBoundingClientRect().bottom >= view.bottom;`,
      'rows deep in the list, down to the bottom of the view',
    );
    const rows = await drawn();
    const { client } = await box();
    assert.ok(!rows.some((r) => r.id === 'seed-0'));
    assert.ok(rows.length < 60, `${rows.length} rows drawn`);
    // The view is filled: rows cover it from top to bottom, in order, one after another.
    const inView = rows.filter((r) => r.bottom > 0 && r.top < client);
    assert.ok(inView[0].top <= 52 && inView[inView.length - 1].bottom >= client - 52, JSON.stringify(inView.map((r) => [r.top, r.bottom])));
    const numbers = inView.map((r) => index(r.id));
    assert.deepEqual(numbers, numbers.map((_, i) => numbers[0] + i));
    await bigShot('scrolled');
  });

  test('coming back from a meeting keeps the place and the rows read', async () => {
    const at = await box();
    const rows = (await drawn()).filter((r) => r.top >= 0 && r.bottom <= at.client);
    const chosen = rows[Math.floor(rows.length / 2)];
    await big.driver.findElement(By.css(`[data-meeting-row="${chosen.id}"] [data-meeting-title]`)).click();
    await until(`return document.querySelector('[data-view-frame="meeting"]')?.dataset.meetingId === ${JSON.stringify(chosen.id)}`, 'the meeting');
    await page(`document.querySelector('[data-detail-back]').click()`);
    await until(`return document.querySelector('[data-view-frame="meetings"] [data-meeting-row="${chosen.id}"]')`, 'the list again');
    // Held for a moment: the place must not be taken back after the list is drawn.
    await until(
      `const b = ${BOX}; const r = document.querySelector('[data-meeting-row="${chosen.id}"]');
       return r && Math.abs(b.scrollTop - ${at.top}) <= 1 && Math.abs(r.getBoundingClientRect().top - b.getBoundingClientRect().top - ${chosen.top}) <= 1;`,
      'the same place',
    );
    const back = await box();
    assert.equal(back.height, at.height, 'every row read is still held');
    assert.equal(await page(`return !!document.querySelector('[data-action="show-more"]')`), false);
    const again = (await drawn()).find((r) => r.id === chosen.id);
    assert.ok(Math.abs(again.top - chosen.top) <= 1, `row at ${again.top}, was at ${chosen.top}`);
    await bigShot('back');
    // A later wheel turn still scrolls from there.
    await wheelTo(wheeled + 1500);
    await until(`return ${BOX}.scrollTop > ${at.top + 500}`, 'scrolling on from the kept place');
  });
});
