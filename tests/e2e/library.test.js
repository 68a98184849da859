// Finding meetings again from the screens: home by day, folders made, renamed, filled by
// the menu and by dragging, and deleted, and the search palette by title and by summary.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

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
