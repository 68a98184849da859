// The meeting detail view end to end: a seeded meeting opened in the real web view, notes
// and title edited and the view closed at once, a summary made from a template by the
// fake backend, and a share link created, copied and turned off. Screenshots in both
// palettes.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';

import { startFakeBackend } from './fake_backend.js';
import { databaseOf, ensureOutDir, inPage, reloadPage, screenshot, startProgram, waitInPage } from './harness.js';

const require = createRequire(import.meta.url);
const { By, Key } = require('selenium-webdriver');

const MEETING = 'meeting-detail-1';
const UNSUMMARISED = 'meeting-detail-2';
const start = Date.UTC(2026, 11, 14, 14, 30);
const seedData = {
  session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' },
  rows: {
    meetings: [
      {
        id: MEETING,
        title: 'Budget review',
        started_at: start,
        ended_at: start + 754000,
        duration_ms: 754000,
        status: 'done',
        notes: 'Agenda: the numbers',
        device_id: 'seed',
        client_updated_at: start,
      },
      // Summarised at start-up, before any page looks, and failing.
      {
        id: UNSUMMARISED,
        title: 'Offsite call',
        started_at: start + 3600000,
        ended_at: start + 3660000,
        duration_ms: 60000,
        status: 'done',
        device_id: 'seed',
        client_updated_at: start,
      },
    ],
    transcript_chunks: [
      { meeting_id: MEETING, text: 'Shall we start with the numbers?', start_ms: 5000, end_ms: 8000, speaker: 'you' },
      { meeting_id: MEETING, text: 'Yes, the budget is tight this quarter.', start_ms: 9000, end_ms: 14000, speaker: 'them' },
      { meeting_id: MEETING, text: 'Then we hold the hiring until March.', start_ms: 62000, end_ms: 66000, speaker: 'unknown' },
      // Only a chunk that was filtered out: the summary has nothing to send.
      { meeting_id: UNSUMMARISED, text: 'mm', start_ms: 1000, end_ms: 2000, speaker: 'you', filtered: 1 },
    ],
    summaries: [{ meeting_id: MEETING, summary_text: '## Decisions\n\n- Hold hiring until March', model_used: 'seed' }],
  },
};

let fake;
let home;
let program;

const shot = async (name) => writeFileSync(join(ensureOutDir(), `detail-${name}.png`), await screenshot(program, 'main'));
const page = (script, ...args) => inPage(program, 'main', script, ...args);
const waitFor = (script, what) => waitInPage(program, 'main', script, what);
const click = (selector) =>
  page(
    `const el = document.querySelector(arguments[0]);
     if (!el) throw new Error('nothing to click: ' + arguments[0]);
     el.click();`,
    selector,
  );
// A real pointer click: the page sees a user's gesture (the clipboard asks for one).
const press = async (selector) => (await program.driver.findElement(By.css(selector))).click();
const text = (selector) => page(`return document.querySelector(arguments[0])?.textContent ?? null`, selector);

// The shell opens a meeting when a view of it reports a selection; the home view's
// selection action is the shell's own.
const openMeeting = (id) =>
  page(
    `// The current tree, from the root container (a node's own fiber may be the old one).
     const fiber = Object.entries(document.getElementById('root'))
       .find(([k]) => k.startsWith('__reactContainer$'))?.[1]?.stateNode.current;
     const wanted = (f) => typeof f?.memoizedProps?.onSelect === 'function' && 'onNewMeeting' in f.memoizedProps;
     const stack = [fiber];
     while (stack.length) {
       const f = stack.pop();
       if (!f) continue;
       if (wanted(f)) { f.memoizedProps.onSelect(arguments[0]); return true; }
       stack.push(f.child, f.sibling);
     }
     throw new Error('no view with a meeting selection');`,
    id,
  );

const database = () => databaseOf(home);
const sql = (query) => JSON.parse(execFileSync('sqlite3', ['-json', database(), query], { encoding: 'utf8' }) || '[]');
const clipboard = () =>
  execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: { ...process.env, DISPLAY: program.display }, encoding: 'utf8' });
// xclip stays behind as the selection's owner until another program takes it.
const setClipboard = (value) =>
  execFileSync('xclip', ['-i', '-selection', 'clipboard'], {
    env: { ...process.env, DISPLAY: program.display },
    input: value,
    stdio: ['pipe', 'ignore', 'ignore'],
  });

// Records every security-policy violation of the page from now on.
const WATCH_POLICY = `window.__violations = window.__violations ?? [];
  document.addEventListener('securitypolicyviolation', (e) =>
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`;

const openAndWait = async () => {
  await waitFor(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
  await page(WATCH_POLICY);
  await waitFor(`return !document.querySelector('[data-detail]')`, 'no meeting open');
  await openMeeting(MEETING);
  await waitFor(`return document.querySelector('[data-detail=loaded]')`, 'the loaded meeting');
};

before(async () => {
  fake = await startFakeBackend();
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-detail-'));
  program = await startProgram({ home, keepHome: true, seed: seedData, env: { ORVANE_AUTOMATION_CONFIG: fake.settingsFile(home) } });
});

after(async () => {
  await program?.stop();
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('meeting detail', () => {
  test('shows the stored meeting: header, summary and transcript', async () => {
    await openAndWait();
    assert.equal(await text('[data-detail-title]'), 'Budget review');
    assert.match(await text('[data-detail-info]'), /12m 34s {2}· {2}3 segments$/);
    assert.match(await text('.orv-rich'), /Decisions/);
    await shot('summary-light');
    await click('[data-detail-tab=transcript]');
    const rows = await page(`return [...document.querySelectorAll('.orv-transcript-row')].map((r) => [...r.children].map((c) => c.textContent).join('|'))`);
    assert.deepEqual(rows, [
      '00:05|You|Shall we start with the numbers?',
      '00:09|Them|Yes, the budget is tight this quarter.',
      '01:02||Then we hold the hiring until March.',
    ]);
    // The page's style sheet is in force: the transcript is a grid of three columns.
    assert.equal(await page(`return getComputedStyle(document.querySelector('.orv-transcript')).display`), 'grid');
    await shot('transcript-light');
  });

  test('notes and title edited and the view closed at once are stored and queued', async () => {
    await click('[data-detail-tab=notes]');
    await waitFor(`return !!document.querySelector('[data-detail-pane=notes] .ProseMirror')?.editor`, 'the notes editor');
    // Typed keys go to the focused element: the notes' end, then the title field.
    await page(`document.querySelector('[data-detail-pane=notes] .ProseMirror').editor.commands.focus('end')`);
    await program.driver.actions().sendKeys(Key.ENTER, 'Follow up with finance').perform();
    await click('[data-detail-title]');
    await waitFor(`return document.activeElement?.matches('[data-detail-title-input]')`, 'the title field');
    await page(`document.activeElement.select()`);
    await program.driver.actions().sendKeys('Q1 budget review').perform();
    // Back at once: well inside the notes' quiet time.
    await click('[data-detail-back]');
    await waitFor(`return !document.querySelector('[data-detail]')`, 'the view closed');
    let row;
    for (let i = 0; i < 50; i++) {
      row = sql(`SELECT title, notes FROM meetings WHERE id = '${MEETING}'`)[0];
      if (row.notes?.includes('Follow up') && row.title === 'Q1 budget review') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.deepEqual(row, { title: 'Q1 budget review', notes: 'Agenda: the numbers\n\nFollow up with finance' });
    // Both changes wait in the sync queue for the backend.
    const queued = sql(`SELECT payload_json FROM sync_queue WHERE table_name = 'meetings' AND row_id = '${MEETING}'`).map((r) => r.payload_json);
    assert.ok(queued.some((p) => p.includes('Q1 budget review')), 'the title change is queued');
    assert.ok(queued.some((p) => p.includes('Follow up with finance')), 'the notes change is queued');
  });

  test('a summary made with a template replaces the shown one', async () => {
    fake.route('POST', '/v1/summarize', (req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          summary_text: '## Decisions\n\n| Item | Owner |\n| --- | --- |\n| Hiring | Ana |',
          action_items: [],
          title: null,
          model_used: 'fake',
        }),
      );
    });
    await openAndWait();
    await click('[data-template-picker] button');
    await waitFor(`return document.querySelector('[data-template-menu] [data-template-id^="builtin:"]')`, 'the built-in templates');
    const templateId = await page(`return document.querySelector('[data-template-menu] [data-template-id^="builtin:"]').dataset.templateId`);
    await click(`[data-template-id="${templateId}"]`);
    await waitFor(`return document.querySelector('[data-detail-pane=summary] table')`, 'the new summary');
    const sent = fake.requests.filter((r) => r.path === '/v1/summarize');
    assert.equal(sent.length, 1);
    assert.equal(sql(`SELECT summary_text FROM summaries WHERE meeting_id = '${MEETING}'`)[0].summary_text,
      '## Decisions\n\n| Item | Owner |\n| --- | --- |\n| Hiring | Ana |');
    await waitFor(`return document.querySelector('[data-template-picker]')`, 'the picker back');
    await shot('template-summary-light');
  });

  test('a share link is created, copied and turned off', async () => {
    const path = `/v1/meetings/${MEETING}/share`;
    let link = null;
    fake.route('GET', path, (req, res) => {
      res.writeHead(link ? 200 : 404, { 'content-type': 'application/json' });
      res.end(JSON.stringify(link ?? { error: 'not_found' }));
    });
    fake.route('POST', path, (req, res) => {
      link = { token: 'tok1', url: 'https://share.example.com/s/tok1', view_count: 2 };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(link));
    });
    let revokeFails = true;
    fake.route('DELETE', path, (req, res) => {
      if (revokeFails) {
        res.writeHead(500, { 'content-type': 'application/json' });
        return res.end('{"error":"boom"}');
      }
      link = null;
      res.writeHead(204);
      res.end();
    });
    // The link is read when the view opens.
    if (await page(`return !!document.querySelector('[data-detail-back]')`)) await click('[data-detail-back]');
    await openAndWait();
    assert.equal(await text('[data-share-main]'), 'Share');
    await press('[data-share-main]');
    await waitFor(`return document.querySelector('[data-share=copied]') || document.querySelector('[data-share=error]')`, 'the link copied');
    assert.equal(await page(`return document.querySelector('[data-share]').dataset.share`), 'copied');
    assert.equal(clipboard(), 'https://share.example.com/s/tok1');
    assert.equal(await text('[data-share-views]'), 'viewed 2 times');
    await shot('share-light');

    // A failed turn-off says so in its own words, and the link stays.
    await click('[data-share-revoke]');
    await waitFor(`return document.querySelector('[data-share=confirm]')`, 'the question');
    await shot('share-confirm-light');
    await page(`[...document.querySelectorAll('[data-share=confirm] button')][0].click()`);
    await waitFor(`return document.querySelector('[data-share=revokeError]')`, 'the turn-off failure');
    assert.equal(await text('[data-share-main]'), "Couldn't turn off the link.");
    assert.ok(await page(`return !!document.querySelector('[data-share-revoke]')`));

    revokeFails = false;
    await click('[data-share-revoke]');
    await page(`[...document.querySelectorAll('[data-share=confirm] button')][0].click()`);
    await waitFor(`return document.querySelector('[data-share=idle]') && !document.querySelector('[data-share-revoke]')`, 'no link');
    assert.equal(await text('[data-share-main]'), 'Share');
    assert.equal(fake.requests.filter((r) => r.method === 'DELETE' && r.path === path).length, 2);
  });

  test('a summary that failed before the meeting was opened shows why', async () => {
    await click('[data-detail-back]');
    await waitFor(`return !document.querySelector('[data-detail]')`, 'no meeting open');
    await openMeeting(UNSUMMARISED);
    await waitFor(`return document.querySelector('[data-detail=loaded]')`, 'the loaded meeting');
    const line = await waitFor(
      `const el = document.querySelector('[data-detail-generate-error]');
       return el && [el.firstChild.textContent, el.querySelector('[data-error-detail]')?.textContent ?? ''];`,
      'the failure',
    );
    assert.deepEqual(line, ["Couldn't generate the summary.", 'No transcript found. The meeting may have been too short to transcribe.']);
    await shot('summary-failed-light');
  });

  test('a link that cannot be created leaves the clipboard as it was', async () => {
    const path = `/v1/meetings/${MEETING}/share`;
    const notFound = (req, res) => {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":"not_found"}');
    };
    fake.route('GET', path, notFound);
    fake.route('POST', path, notFound);
    if (await page(`return !!document.querySelector('[data-detail-back]')`)) await click('[data-detail-back]');
    await openAndWait();
    setClipboard('what the user copied');

    await press('[data-share-main]');
    await waitFor(`return document.querySelector('[data-share=notSynced]') || document.querySelector('[data-share=copied]')`, 'the failure');
    assert.equal(await text('[data-share-main]'), 'Wait for sync to finish before creating the link.');
    assert.equal(clipboard(), 'what the user copied');
    await shot('share-not-synced-light');

    // The meeting menu's "Copy link" says so too, and leaves the clipboard alone.
    await click('[data-detail-back]');
    await waitFor(`return document.querySelector('[data-meeting-row="${MEETING}"]')`, 'the meeting row');
    await click(`[data-meeting-row="${MEETING}"] [data-action="meeting-options"]`);
    await waitFor(`return document.querySelector('[data-meeting-menu]')`, 'the menu');
    const copyLink = await program.driver.findElement(By.xpath(`//*[@data-meeting-menu]//button[@role='menuitem'][normalize-space()='Copy link']`));
    await copyLink.click();
    const toast = await waitFor(`return document.querySelector('[data-toast=info]')?.textContent`, 'the toast');
    assert.equal(toast, 'This meeting is still syncing. Try again in a moment.');
    assert.equal(clipboard(), 'what the user copied');
  });

  test('no screen broke the security policy', async () => {
    assert.deepEqual(await page('return window.__violations'), []);
  });

  test('the dark palette', async () => {
    await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', 'dark');`);
    await openAndWait();
    await shot('summary-dark');
    await click('[data-detail-tab=notes]');
    await shot('notes-dark');
    await click('[data-detail-tab=transcript]');
    await shot('transcript-dark');
    // The share failure (its routes still answer not_found) and the summary failure.
    await press('[data-share-main]');
    await waitFor(`return document.querySelector('[data-share=notSynced]')`, 'the share failure');
    await shot('share-not-synced-dark');
    await click('[data-detail-back]');
    await waitFor(`return !document.querySelector('[data-detail]')`, 'no meeting open');
    await openMeeting(UNSUMMARISED);
    await waitFor(`return document.querySelector('[data-detail-generate-error]')`, 'the summary failure');
    await shot('summary-failed-dark');
    await page(`localStorage.setItem('orvane.theme', 'light');`);
  });
});
