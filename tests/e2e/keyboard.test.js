// The main window used from the keyboard, at its default size and at its minimum and in
// both palettes: the search palette's selection stays in the list's view and the palette
// in the window.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { createRequire } from 'node:module';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, reloadPage, screenshot, startProgram, waitFor, waitInPage } from './harness.js';

const require = createRequire(import.meta.url);
const { By, Key } = require('selenium-webdriver');

const HOUR = 3_600_000;
const now = Date.now();
const FOLDER = 'f-work';
// 24 meetings match "sync"; the palette shows the first 12.
const meetings = Array.from({ length: 24 }, (_, i) => ({
  id: `m-${String(i).padStart(2, '0')}`,
  title: `Weekly sync ${i}`,
  started_at: now - (i + 2) * HOUR,
  ended_at: now - (i + 2) * HOUR + 1_800_000,
  duration_ms: 1_800_000,
  status: 'done',
  folder_id: i < 3 ? FOLDER : null,
}));
const SIZES = [
  ['default', { width: 1100, height: 740 }],
  ['minimum', { width: 760, height: 540 }],
];

let fake;
let home;
let program;

const page = (script, ...args) => inPage(program, 'main', script, ...args);
const until = (script, what) => waitInPage(program, 'main', script, what);
const shot = async (name) => writeFileSync(join(ensureOutDir(), `keyboard-${name}.png`), await screenshot(program, 'main'));
const keys = (...k) => program.driver.actions().sendKeys(...k).perform();
const ctrl = (k) => program.driver.actions().keyDown(Key.CONTROL).sendKeys(k).keyUp(Key.CONTROL).perform();
// A real pointer click in the middle of the element.
const press = async (selector) => (await program.driver.findElement(By.css(selector))).click();
const resize = async (want) => {
  await program.driver.manage().window().setRect(want);
  await waitFor(async () => {
    const got = await page(`return [innerWidth, innerHeight]`);
    return got[0] === want.width && got[1] === want.height;
  }, `a ${want.width}x${want.height} window`);
};
const setTheme = async (theme) => {
  await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', arguments[0]);`, theme);
  await until(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
};

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-keyboard-'));
  program = await startProgram({
    home,
    keepHome: true,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) },
    seed: {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: {
        folders: [{ id: FOLDER, name: 'Work', position: 0 }],
        meetings,
      },
    },
  });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

for (const theme of ['light', 'dark']) {
  describe(`the ${theme} palette`, () => {
    before(() => setTheme(theme));
    // A test that failed half-way may leave the palette or a dialog open over the page.
    beforeEach(async () => {
      for (let i = 0; i < 3 && (await page(`return !!document.querySelector('[data-search-palette], [role=dialog]')`)); i++) await keys(Key.ESCAPE);
    });

    for (const [name, size] of SIZES) {
      test(`at the ${name} size the palette's selection stays in the list's view, and the palette in the window`, async () => {
        await resize(size);
        await press('[data-nav="home"]');
        await ctrl('k');
        await until(`return document.activeElement?.matches('[data-palette-input]')`, 'the search palette');
        await keys('sync');
        await until(`return document.querySelectorAll('[data-palette-result]').length === 12`, 'twelve results');
        const places = [];
        for (let i = 1; i <= 11; i++) {
          await keys(Key.ARROW_DOWN);
          await until(`return document.querySelector('[data-palette-result]:nth-child(${i + 1})[aria-selected=true]')`, `result ${i + 1} selected`);
          places.push(
            await page(
              `const row = document.querySelector('[data-palette-result][aria-selected=true]').getBoundingClientRect();
               const list = document.querySelector('[data-palette-body]').getBoundingClientRect();
               const box = document.querySelector('.orv-palette-box').getBoundingClientRect();
               return { row: [row.top, row.bottom], list: [list.top, list.bottom], box: [box.top, box.bottom], height: innerHeight };`,
            ),
          );
        }
        await shot(`palette-eleven-down-${name}-${theme}`);
        for (const [i, p] of places.entries()) {
          const where = `after ${i + 1} Down: ${JSON.stringify(p)}`;
          // Scroll offsets are whole pixels; the list's edges need not be.
          assert.ok(p.row[0] >= p.list[0] - 1 && p.row[1] <= p.list[1] + 1, `the selected row leaves the list ${where}`);
          assert.ok(p.box[0] >= 0 && p.box[1] <= p.height, `the palette leaves the window ${where}`);
        }
        // Enter opens the meeting the user sees selected.
        const chosen = await page(`return document.querySelector('[data-palette-result][aria-selected=true]').dataset.paletteResult`);
        await keys(Key.ENTER);
        await until(`return document.querySelector('[data-view-frame="meeting"]')?.dataset.meetingId === '${chosen}'`, 'the chosen meeting');
      });
    }
  });
}
