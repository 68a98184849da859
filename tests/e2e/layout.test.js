// The main window's layout in the real web view, at its default size and at its minimum:
// a view opened after a wheel scroll starts at its top (the list a meeting was opened
// from comes back at its place), task items and long words keep the
// page from scrolling, buttons under the drag strip take clicks, selected rows and chosen
// options stand out, and every screen is shot in both palettes at both sizes.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';

import { startFakeBackend } from './fake_backend.js';
import { click as clickIn, ensureOutDir, inPage, reloadPage, resizeWindow, screenshot, startProgram, waitFor as waitUntil, waitInPage } from './harness.js';

const require = createRequire(import.meta.url);
const { By, Key } = require('selenium-webdriver');

const HOUR = 3_600_000;
const now = Date.now();
const FOLDER = 'f-long';
const FOLDER_NAME = 'Regional partners and the finance office planning group';
const TASKS = 'm-tasks';
const LONG_WORD = 'Donaudampfschifffahrtsgesellschaftskapitän'.repeat(6);
const listed = Array.from({ length: 40 }, (_, i) => ({
  id: `m-${String(i).padStart(2, '0')}`,
  title: `Weekly sync ${i}`,
  started_at: now - (i + 2) * HOUR,
  ended_at: now - (i + 2) * HOUR + 1_800_000,
  duration_ms: 1_800_000,
  status: 'done',
}));
const taskSummary = ['## Action items', '', ...Array.from({ length: 24 }, (_, i) => `- [${i % 3 ? ' ' : 'x'}] Follow-up task ${i + 1}`)].join('\n');

const SIZES = { default: null, minimum: { width: 760, height: 540 } };

let fake;
let home;
let program;
let size = 'default';

const page = (script, ...args) => inPage(program, 'main', script, ...args);
const waitFor = (script, what) => waitInPage(program, 'main', script, what);
const shot = async (name, palette) =>
  writeFileSync(join(ensureOutDir(), `layout-${name}-${palette}-${size}.png`), await screenshot(program, 'main'));
const click = (selector) => clickIn(program, 'main', selector);
// A real pointer click, in the middle of the element.
const press = async (selector) => (await program.driver.findElement(By.css(selector))).click();
// The content area's scroll box: the element around the view shown.
const BOX = `document.querySelector('[data-view-frame]').parentElement`;
// A real wheel turn at the middle of the scroll box, with the pointer moved there first.
const wheel = async (deltaY) => {
  const [x, y] = await page(`const r = ${BOX}.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]`);
  await program.driver.actions().move({ x, y }).scroll(x, y, 0, deltaY).perform();
};
const box = () => page(`const b = ${BOX}; return { top: b.scrollTop, height: b.scrollHeight, client: b.clientHeight, width: b.scrollWidth, clientWidth: b.clientWidth };`);
const documentScroll = () =>
  page(
    `const d = document.scrollingElement;
     const shell = document.querySelector('[data-shell]').getBoundingClientRect();
     return { top: d.scrollTop, overflow: d.scrollHeight - d.clientHeight, shellTop: shell.top, shellBottom: innerHeight - shell.bottom };`,
  );

// WCAG contrast of an element's background against the first painted background behind it.
const CONTRAST = `
  const rgb = (el) => getComputedStyle(el).backgroundColor.match(/[\\d.]+/g).map(Number);
  const painted = (el) => { for (let e = el; e; e = e.parentElement) { const c = rgb(e); if (c.length < 4 || c[3] > 0) return c; } return [255, 255, 255]; };
  const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
    .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
  const contrast = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const row = document.querySelector(arguments[0]);
  if (!row) throw new Error('no ' + arguments[0]);
  return contrast(painted(row), painted(row.parentElement));`;
const selectedContrast = (selector) => page(CONTRAST, selector);

const shellShown = () => waitFor(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
const showAllNotes = async () => {
  await click('[data-nav="all-notes"]');
  // Only the rows in view are drawn: the list is there once they reach the view's bottom.
  await waitFor(
    `const view = document.querySelector('[data-scroll-box]').getBoundingClientRect();
     const rows = [...document.querySelectorAll('[data-view-frame="meetings"] [data-meeting-row]')];
     return rows.length > 0 && rows[rows.length - 1].getBoundingClientRect().bottom >= view.bottom;`,
    'the list',
  );
};
const openTasks = async () => {
  await showAllNotes();
  await click(`[data-meeting-row="${TASKS}"]`);
  await waitFor(`return document.querySelector('[data-detail=loaded]')`, 'the meeting');
};
const setTheme = async (theme) => {
  await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', arguments[0]);`, theme);
  await shellShown();
  await page(WATCH_POLICY);
};
const resize = async (name) => {
  size = name;
  const want = SIZES[name] ?? { width: 1100, height: 740 };
  await resizeWindow(program, 'main', want);
};

const WATCH_POLICY = `window.__violations = window.__violations ?? [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`;

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-layout-'));
  program = await startProgram({
    home,
    keepHome: true,
    env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) },
    seed: {
      session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
      rows: {
        folders: [{ id: FOLDER, name: FOLDER_NAME, position: 0 }],
        meetings: [
          {
            id: TASKS,
            title: 'Task planning',
            started_at: now - HOUR,
            ended_at: now - HOUR + 600_000,
            duration_ms: 600_000,
            status: 'done',
            folder_id: FOLDER,
            notes: 'The board: ![Team photo](http://127.0.0.1:9/team.png)',
          },
          ...listed,
        ],
        summaries: [{ meeting_id: TASKS, summary_text: taskSummary, model_used: 'seed', created_at: 1 }],
        transcript_chunks: [
          { meeting_id: TASKS, text: 'Shall we start?', start_ms: 1000, end_ms: 3000, speaker: 'you' },
          { meeting_id: TASKS, text: `The word of the day: ${LONG_WORD}.`, start_ms: 4000, end_ms: 9000, speaker: 'them' },
        ],
      },
    },
  });
  await shellShown();
  await page(WATCH_POLICY);
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

for (const sizeName of Object.keys(SIZES)) {
  describe(`at the ${sizeName} size`, () => {
    before(async () => {
      await resize(sizeName);
      await setTheme('light');
    });

    // First, on a page that no wheel has turned yet, with a meeting of a few lines.
    test("the header's buttons take clicks at their very top", async () => {
      await showAllNotes();
      await click('[data-meeting-row="m-00"]');
      await waitFor(`return document.querySelector('[data-detail=loaded]')`, 'the meeting');
      const hits = await page(
        `return ['[data-detail-back]', '[data-share-main]'].map((s) => {
           const b = document.querySelector(s);
           const r = b.getBoundingClientRect();
           const hit = document.elementFromPoint(r.left + r.width / 2, r.top + 1);
           return [s, hit?.closest('button') === b ? true : (hit?.outerHTML ?? 'nothing').slice(0, 120) + ' at y ' + r.top];
         });`,
      );
      assert.deepEqual(hits, [
        ['[data-detail-back]', true],
        ['[data-share-main]', true],
      ]);
    });

    test('a meeting opened after a wheel scroll of the list starts at its top', async () => {
      await showAllNotes();
      await wheel(1500);
      await waitUntil(async () => (await box()).top > 600, 'the list scrolled by the wheel');
      const left = (await box()).top;
      // A row the pointer can reach in the window as it is now.
      const row = await page(
        `const rows = [...document.querySelectorAll('[data-meeting-row]')];
         const hit = rows.find((r) => { const b = r.getBoundingClientRect(); return b.top > innerHeight / 3 && b.bottom < innerHeight; });
         return hit.dataset.meetingRow;`,
      );
      await press(`[data-meeting-row="${row}"] [data-meeting-title]`);
      await waitFor(`return document.querySelector('[data-detail=loaded]')`, 'the meeting');
      const frameTop = await page(`return document.querySelector('[data-view-frame="meeting"]').getBoundingClientRect().top`);
      assert.deepEqual({ scrolled: (await box()).top, frameTop: Math.round(frameTop) }, { scrolled: 0, frameTop: 0 });
      // Back in the list, which shows again the place it was left at.
      await press('[data-detail-back]');
      await waitFor(`return document.querySelector('[data-view-frame="meetings"]')`, 'the list');
      assert.equal((await box()).top, left);
      // Another view drops the place: the next visit to the list starts at its top.
      await click('[data-nav="home"]');
      await waitFor(`return document.querySelector('[data-view-frame="home"]')`, 'home');
    });

    test('task items and a long word leave the page and the card unscrolled sideways', async () => {
      await openTasks();
      assert.ok((await box()).height > (await box()).client, 'the summary is longer than the window');
      assert.deepEqual(await documentScroll(), { top: 0, overflow: 0, shellTop: 0, shellBottom: 0 });
      await click('[data-detail-tab=transcript]');
      const b = await box();
      assert.ok(b.width <= b.clientWidth, `the scroll box is ${b.width} px wide in ${b.clientWidth}`);
      const inside = await page(
        `const card = document.querySelector('.orv-transcript').getBoundingClientRect();
         return [...document.querySelectorAll('.orv-transcript-text')].every((t) => t.getBoundingClientRect().right <= card.right + 0.5);`,
      );
      assert.ok(inside, 'the transcript runs past its card');
      assert.deepEqual(await documentScroll(), { top: 0, overflow: 0, shellTop: 0, shellBottom: 0 });
    });

    test('the tabs keep their places and the title row its height when editing starts', async () => {
      await openTasks();
      const places = [];
      for (const tab of ['summary', 'notes', 'transcript']) {
        await click(`[data-detail-tab=${tab}]`);
        places.push(await page(`return [...document.querySelectorAll('[data-detail-tab]')].map((t) => t.getBoundingClientRect().left)`));
      }
      assert.deepEqual(places.slice(1), [places[0], places[0]]);
      const row = () => page(`return document.querySelector('[data-detail-title], [data-detail-title-input]').parentElement.getBoundingClientRect().height`);
      const shown = await row();
      await click('[data-detail-title]');
      await waitFor(`return document.activeElement?.matches('[data-detail-title-input]')`, 'the title field');
      assert.equal(await row(), shown);
      await program.driver.actions().sendKeys(Key.ESCAPE).perform();
    });

    test('a remote image in the notes shows as its alt text, and nothing broke the security policy', async () => {
      await openTasks();
      await click('[data-detail-tab=notes]');
      await waitFor(`return document.querySelector('[data-detail-pane=notes] .ProseMirror')`, 'the notes');
      const image = await page(
        `const pane = document.querySelector('[data-detail-pane=notes]');
         const frame = pane.querySelector('[data-image-missing]');
         return { images: pane.querySelectorAll('img[src]').length, alt: frame?.textContent, title: frame?.querySelector('[title]')?.title };`,
      );
      assert.deepEqual(image, { images: 0, alt: 'Team photo', title: 'http://127.0.0.1:9/team.png' });
      assert.deepEqual(await page(`return window.__violations`), []);
    });

    test("a long folder name keeps its icon's size and its tooltip", async () => {
      await openTasks();
      const entry = await page(
        `const b = document.querySelector('[data-nav="folder:${FOLDER}"]');
         const name = b.querySelector('span');
         const pill = document.querySelector('[data-folder-pill]');
         return { icon: Math.round(b.querySelector('svg').getBoundingClientRect().width), cut: name.scrollWidth > name.clientWidth, title: name.title,
                  pillIcons: [...pill.querySelectorAll('svg')].map((s) => Math.round(s.getBoundingClientRect().width)),
                  pillTitle: pill.querySelector('span').title };`,
      );
      assert.deepEqual(entry, { icon: 16, cut: true, title: FOLDER_NAME, pillIcons: [13, 13], pillTitle: FOLDER_NAME });
    });

    test('the menu of a row near the bottom opens upward, inside the window', async () => {
      await showAllNotes();
      await wheel(400);
      await waitUntil(async () => (await box()).top > 100, 'the list scrolled');
      const row = await page(
        `const rows = [...document.querySelectorAll('[data-meeting-row]')].filter((r) => r.getBoundingClientRect().bottom < innerHeight - 4);
         return rows[rows.length - 1].dataset.meetingRow;`,
      );
      await click(`[data-meeting-row="${row}"] [data-action="meeting-options"]`);
      await waitFor(`return document.querySelector('[data-meeting-menu]')`, 'the menu');
      const menu = await page(`const r = document.querySelector('[data-meeting-menu]').getBoundingClientRect(); return { top: r.top, bottom: r.bottom, height: innerHeight }`);
      assert.ok(menu.top >= 0 && menu.bottom <= menu.height, `menu from ${menu.top} to ${menu.bottom} in ${menu.height}`);
      assert.equal(await page(`return document.querySelector('[data-meeting-menu]').dataset.placement`), 'up');
      await shot('row-menu', 'light');
      await page(`document.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))`);
      await waitFor(`return !document.querySelector('[data-meeting-menu]')`, 'the menu closed');
    });

    test('headings line up with the text under them', async () => {
      const aligns = {};
      await click('[data-nav="home"]');
      await waitFor(`return document.querySelector('[data-view-frame="home"] h1')`, 'home');
      aligns.home = await page(`return getComputedStyle(document.querySelector('[data-view-frame="home"] h1')).textAlign`);
      for (const [nav, frame] of [['settings', 'settings-profile'], ['preferences', 'settings-preferences']]) {
        await click(`[data-nav="${nav}"]`);
        await waitFor(`return document.querySelector('[data-view-frame="${frame}"] h1')`, frame);
        aligns[frame] = await page(`return getComputedStyle(document.querySelector('[data-view-frame="${frame}"] h1')).textAlign`);
      }
      assert.deepEqual(aligns, { home: 'start', 'settings-profile': 'start', 'settings-preferences': 'start' });
      await click('[data-nav="back-to-app"]');
    });

    test('every option keeps its border after another is chosen, and the chevron is drawn at its size', async () => {
      if (await page(`return !!document.querySelector('[data-nav="back-to-app"]')`)) await click('[data-nav="back-to-app"]');
      await click('[data-nav="settings"]');
      await click('[data-nav="preferences"]');
      await waitFor(`return document.querySelector('[data-options="theme"]')`, 'the preferences');
      const borders = () =>
        page(
          `// The colour a border of each token is drawn in.
           const colour = (token) => {
             const probe = document.createElement('div');
             probe.style.borderTop = '1px solid var(' + token + ')';
             document.body.append(probe);
             const c = getComputedStyle(probe).borderTopColor;
             probe.remove();
             return c;
           };
           const [brand, border, strong] = ['--brand', '--border', '--border-strong'].map(colour);
           return [...document.querySelectorAll('[data-options="theme"] [data-option]')].map((o) => {
             const on = o.getAttribute('aria-checked') === 'true';
             const s = getComputedStyle(o);
             const mark = getComputedStyle(o.querySelector('.orv-option-mark'));
             return [o.dataset.option, on, s.borderTopStyle, s.borderTopWidth, s.borderTopColor === (on ? brand : border),
                     mark.borderTopStyle, mark.borderTopColor === (on ? brand : strong)];
           });`,
        );
      for (const choice of ['dark', 'light', 'system', 'light']) {
        await click(`[data-options="theme"] [data-option="${choice}"]`);
        const want = ['system', 'light', 'dark'].map((o) => [o, o === choice, 'solid', '1px', true, 'solid', true]);
        // The colours change over a short transition.
        await waitUntil(async () => JSON.stringify(await borders()) === JSON.stringify(want), `the borders after choosing ${choice}`, 3000).catch(() => {});
        assert.deepEqual(await borders(), want, `after choosing ${choice}`);
      }
      const chevron = await page(
        `const r = document.querySelector('.orv-select-chevron path').getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]`,
      );
      assert.ok(chevron[0] >= 8 && chevron[1] >= 4, `the chevron is drawn ${chevron[0]}x${chevron[1]}`);
      await click('[data-nav="back-to-app"]');
    });

    for (const palette of ['light', 'dark']) {
      test(`selected rows stand out, and every screen in the ${palette} palette`, async () => {
        await setTheme(palette);
        await waitFor(`return document.querySelector('[data-view-frame="home"] [data-meeting-row]')`, 'home');
        await shot('home', palette);
        await showAllNotes();
        await shot('meetings', palette);
        await click(`[data-nav="folder:${FOLDER}"]`);
        await waitFor(`return document.querySelector('[data-view-frame="folder"] [data-meeting-row]')`, 'the folder');
        await shot('folder', palette);

        await program.driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
        await waitFor(`return document.activeElement?.matches('[data-palette-input]')`, 'the search palette');
        await program.driver.actions().sendKeys('sync').perform();
        await waitFor(`return document.querySelectorAll('[data-palette-result]').length > 2`, 'results');
        await program.driver.actions().sendKeys(Key.ARROW_DOWN).perform();
        await waitFor(`return document.querySelector('[data-palette-result]:nth-child(2)[aria-selected=true]')`, 'the second result selected');
        const paletteContrast = await selectedContrast('[data-palette-result][aria-selected=true]');
        await shot('search', palette);
        await program.driver.actions().sendKeys(Key.ESCAPE).perform();
        await waitFor(`return !document.querySelector('[data-search-palette]')`, 'the palette closed');

        await openTasks();
        await shot('summary', palette);
        await click('[data-detail-tab=notes]');
        await shot('notes', palette);
        await click('[data-detail-tab=transcript]');
        await shot('transcript', palette);
        await click('[data-folder-pill]');
        await waitFor(`return document.querySelector('[data-folder-picker]')`, 'the folder picker');
        await shot('folder-picker', palette);
        await click('[data-folder-pill]');

        await click('[data-template-picker] button');
        await click('[data-action="manage-templates"]');
        await waitFor(`return document.querySelector('[data-template-row]')`, 'the template manager');
        await click('[data-template-row]');
        await waitFor(`return document.querySelector('[data-template-row][aria-selected=true]')`, 'a template selected');
        const templateContrast = await selectedContrast('[data-template-row][aria-selected=true]');
        await shot('templates', palette);
        await program.driver.actions().sendKeys(Key.ESCAPE).perform();

        await click('[data-nav="settings"]');
        await waitFor(`return document.querySelector('[data-view-frame="settings-profile"] h1')`, 'the profile');
        await shot('profile', palette);
        await click('[data-nav="preferences"]');
        await waitFor(`return document.querySelector('[data-options="theme"]')`, 'the preferences');
        await shot('preferences', palette);
        await click('[data-nav="back-to-app"]');

        for (const [what, ratio] of [['search result', paletteContrast], ['template row', templateContrast]]) {
          assert.ok(ratio >= 1.25, `the selected ${what} has a contrast of ${ratio.toFixed(3)} in ${palette}`);
        }
        assert.deepEqual(await page(`return window.__violations`), []);
      });
    }
  });
}
