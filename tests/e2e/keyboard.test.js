// The main window used from the keyboard, at its default size and at its minimum and in
// both palettes: the search palette's selection stays in the list's view and the palette
// in the window; every stop of Tab is drawn with a focus ring (and none after a click),
// controls shown under the pointer show for the keyboard too; and the template editor's
// drop-down is drawn in the palette, not as the toolkit's light widget.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { createRequire } from 'node:module';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, pngPixels, reloadPage, resizeWindow, screenshot, startProgram, waitInPage } from './harness.js';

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
const resize = (want) => resizeWindow(program, 'main', want);
const setTheme = async (theme) => {
  await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', arguments[0]);`, theme);
  await until(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
};

// The focused element: what it is, whether a ring is drawn around it (an outline, in the
// palette's ring colour; a box shadow is looked for after a click), and whether it or a
// box around it is hidden.
const FOCUSED = `
  const el = document.activeElement;
  const s = getComputedStyle(el);
  const probe = document.createElement('div');
  probe.style.outlineColor = 'var(--focus-ring)';
  document.body.append(probe);
  const ring = getComputedStyle(probe).outlineColor;
  probe.remove();
  let hidden = null;
  for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
    const c = getComputedStyle(e);
    if (c.visibility !== 'visible' || Number(c.opacity) === 0) { hidden = (e === el ? 'itself' : e.className) + ': ' + c.visibility + ' ' + c.opacity; break; }
  }
  const r = el.getBoundingClientRect();
  return {
    // The notes editor shows its caret, not a ring.
    caret: el.isContentEditable,
    what: Object.entries(el.dataset).map(([k, v]) => v ? k + '=' + v : k).join(' ') || el.getAttribute('aria-label') || el.className || el.tagName,
    tag: el.tagName,
    options: el.matches('.orvane-folder-options'),
    outline: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0,
    shadow: s.boxShadow !== 'none',
    ringColour: s.outlineColor === ring,
    hidden,
    inside: r.width > 0 && r.left >= 0 && r.right <= innerWidth && r.top >= 0 && r.bottom <= innerHeight,
  };`;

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
        // A transcript gives the meeting's header its template picker.
        transcript_chunks: [{ meeting_id: 'm-00', text: 'Shall we start?', start_ms: 1000, end_ms: 3000, speaker: 'you' }],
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

    test('every stop of Tab shows a ring and is visible; a click draws none', async () => {
      await resize(SIZES[0][1]);
      await press('[data-nav="home"]');
      await until(`return document.querySelector('[data-view-frame="home"] [data-action="new-meeting"]')`, 'home');
      // A click on a button: it takes the focus, and no ring is drawn.
      await press('[data-nav="all-notes"]');
      await press('[data-nav="home"]');
      const clicked = await page(FOCUSED);
      assert.deepEqual([clicked.what, clicked.outline, clicked.shadow], ['nav=home active=true', false, false], JSON.stringify(clicked));
      // From there, Tab by Tab through the sidebar and the home view.
      const stops = [];
      for (let i = 0; i < 14; i++) {
        await keys(Key.TAB);
        const stop = await page(FOCUSED);
        stops.push(stop);
        if (stop.what === 'action=new-meeting') await shot(`focus-start-${theme}`);
        if (stop.options) await shot(`focus-folder-options-${theme}`);
      }
      const faults = stops.filter((s) => !(s.outline && s.ringColour) || s.hidden || !s.inside);
      assert.deepEqual(faults, [], `stops without a ring or hidden: ${JSON.stringify(stops.map((s) => s.what))}`);
      for (const want of ['nav=all-notes', `nav=folder:${FOLDER}`, 'action=new-meeting']) {
        assert.ok(stops.some((s) => s.what.startsWith(want)), `Tab reaches ${want}: ${JSON.stringify(stops.map((s) => s.what))}`);
      }
      assert.ok(stops.some((s) => s.options), `Tab reaches a folder's options: ${JSON.stringify(stops.map((s) => s.what))}`);
    });

    test("the meeting's header buttons show a ring under Tab", async () => {
      await press('[data-nav="all-notes"]');
      await until(`return document.querySelector('[data-meeting-row="m-00"] [data-meeting-title]')`, 'the list');
      await press('[data-meeting-row="m-00"] [data-meeting-title]');
      await until(`return document.querySelector('[data-detail=loaded]')`, 'the meeting');
      // From wherever the focus is now, through the sidebar into the meeting's header.
      const stops = [];
      for (let i = 0; i < 30 && !stops.some((s) => s.what.startsWith('detailTab=notes')); i++) {
        await keys(Key.TAB);
        stops.push(await page(FOCUSED));
      }
      await shot(`focus-detail-${theme}`);
      for (const want of ['detailBack', 'shareMain', 'folderPill', 'detailTab=notes']) {
        assert.ok(stops.some((s) => s.what.startsWith(want)), `Tab reaches ${want}: ${JSON.stringify(stops.map((s) => s.what))}`);
      }
      const faults = stops.filter((s) => !s.caret && (!(s.outline && s.ringColour) || s.hidden));
      assert.deepEqual(faults, [], JSON.stringify(stops.map((s) => s.what)));
    });

    test("the template editor's visibility drop-down is drawn in the palette", async () => {
      await press('[data-nav="all-notes"]');
      await until(`return document.querySelector('[data-meeting-row="m-00"] [data-meeting-title]')`, 'the list');
      await press('[data-meeting-row="m-00"] [data-meeting-title]');
      await until(`return document.querySelector('[data-detail=loaded] [data-template-picker] button')`, 'the template picker');
      await press('[data-template-picker] button');
      await until(`return document.querySelector('[data-action="manage-templates"]')`, 'the template menu');
      await press('[data-action="manage-templates"]');
      await until(`return document.querySelector('[data-action="new-template"]')`, 'the template manager');
      await press('[data-action="new-template"]');
      await until(`return document.querySelector('#orv-tpl-visibility')`, 'the template editor');
      await page(`document.activeElement?.blur()`);
      const select = await page(
        `const el = document.querySelector('#orv-tpl-visibility');
         const r = el.getBoundingClientRect();
         // The first painted background behind the drop-down.
         let e = el.parentElement;
         while (getComputedStyle(e).backgroundColor.match(/[\\d.]+/g).length === 4 && Number(getComputedStyle(e).backgroundColor.match(/[\\d.]+/g)[3]) === 0) e = e.parentElement;
         return { x: Math.round(r.left + 4), y: Math.round(r.top + r.height / 2), behind: getComputedStyle(e).backgroundColor.match(/[\\d.]+/g).slice(0, 3).map(Number),
                  own: getComputedStyle(el).backgroundColor.match(/[\\d.]+/g).slice(0, 3).map(Number), opacity: Number(getComputedStyle(el).opacity) };`,
      );
      const png = await screenshot(program, 'main');
      writeFileSync(join(ensureOutDir(), `keyboard-template-select-${theme}.png`), png);
      const drawn = pngPixels(png).at(select.x, select.y);
      // What the style sheet asks for: the field's colour at its opacity over what is behind.
      const want = select.own.map((c, i) => Math.round(c * select.opacity + select.behind[i] * (1 - select.opacity)));
      assert.ok(
        drawn.every((c, i) => Math.abs(c - want[i]) <= 6),
        `drawn ${drawn} where the palette gives ${want} (${JSON.stringify(select)})`,
      );
      // The toolkit's own widget is light grey in either palette.
      if (theme === 'dark') assert.ok(Math.max(...drawn) < 64, `drawn ${drawn} on the dark card`);
      await keys(Key.ESCAPE);
    });
  });
}
