// The recording screens at the window's default size and at its minimum, in both
// languages and palettes, reached with real clicks: the live view's top bar keeps Pause
// and Stop whole and inside the window, and a transcription that fails (the cloud down,
// the model's address gone) says so in the interface's language above the native text.

import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { createRequire } from 'node:module';

import { startFakeBackend } from './fake_backend.js';
import { ensureOutDir, inPage, reloadPage, resizeWindow, screenshot, startSignedInWithPulse, waitInPage } from './harness.js';

const require = createRequire(import.meta.url);
const { By } = require('selenium-webdriver');

const vadModel = join(resolve(dirname(fileURLToPath(import.meta.url)), '..', 'data'), 'ggml-silero-v5.1.2.bin');
readFileSync(vadModel); // a missing fixture fails here, by name

// The default, one between (where the controls first need a line of their own) and the minimum.
const SIZES = [
  ['default', { width: 1100, height: 740 }],
  ['between', { width: 900, height: 620 }],
  ['minimum', { width: 760, height: 540 }],
];
// Each language once, each in a palette of its own.
const RUNS = [
  { locale: 'en', theme: 'light', failure: "Couldn't transcribe the meeting now. The recording is kept and will be transcribed the next time Orvane starts." },
  { locale: 'pt', theme: 'dark', failure: 'Não deu pra transcrever a reunião agora. A gravação fica guardada e será transcrita na próxima vez que o Orvane abrir.' },
];

const FOLDER = 'f-long';
const FOLDER_NAME = 'Regional partners and the finance office planning group';

let fake;
let started;
let program;

before(async () => {
  fake = await startFakeBackend();
  // The cloud is down; the local model's address answers 404 (the fake's default).
  fake.route('POST', '/v1/transcribe', (req, res) => {
    res.writeHead(503, { 'content-type': 'application/json' });
    res.end('{"error":"unavailable"}');
  });
  fake.route('GET', '/models/vad.bin', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(readFileSync(vadModel));
  });
  started = await startSignedInWithPulse(fake, 'recording-layout', {
    settings: { analytics: false },
    env: { GGML_NO_BACKTRACE: '1' },
    rows: { folders: [{ id: FOLDER, name: FOLDER_NAME, position: 0 }] },
  });
  ({ program } = started);
});

after(async () => {
  await started?.stop();
  await fake?.close();
});

const page = (script, ...args) => inPage(program, 'main', script, ...args);
const until = (script, what, timeoutMs) => waitInPage(program, 'main', script, what, timeoutMs);
const shot = async (name) => writeFileSync(join(ensureOutDir(), `recording-layout-${name}.png`), await screenshot(program, 'main'));
// A real pointer click in the middle of the element.
const press = async (selector) => (await program.driver.findElement(By.css(selector))).click();
const resize = (want) => resizeWindow(program, 'main', want);

// Where the live bar's pieces lie, whether the title's text (its placeholder while empty)
// fits its field's one line, and whether anything scrolls sideways.
const LIVE_BAR = `
  const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return { left: r.left, right: r.right }; };
  const title = document.querySelector('[data-title-field]');
  const style = getComputedStyle(title);
  const pen = document.createElement('canvas').getContext('2d');
  pen.font = style.fontWeight + ' ' + style.fontSize + ' ' + style.fontFamily;
  const frame = document.querySelector('[data-view-frame]').parentElement;
  const pause = document.querySelector('[data-action=pause]');
  return {
    width: innerWidth,
    pause: box('[data-action=pause]'),
    stop: box('[data-action=stop]'),
    folder: box('[data-folder-pill]'),
    pauseCut: pause.scrollWidth > pause.clientWidth,
    titleNeeds: Math.ceil(pen.measureText(title.value || title.placeholder).width),
    titleHas: title.clientWidth,
    titleLines: Math.round(title.getBoundingClientRect().height / parseFloat(style.lineHeight)),
    pageSideways: document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth,
    frameSideways: frame.scrollWidth - frame.clientWidth,
  };`;

// The live bar at every size, with the folder the pill shows now.
async function checkLiveBar(run, folder) {
  for (const [name, size] of SIZES) {
    await resize(size);
    const bar = await page(LIVE_BAR);
    await shot(`live-${name}-${folder}-${run.locale}-${run.theme}`);
    const where = `at ${name} with ${folder}: ${JSON.stringify(bar)}`;
    for (const piece of ['pause', 'stop', 'folder']) {
      assert.ok(bar[piece].left >= 0 && bar[piece].right <= bar.width, `${piece} ${where}`);
    }
    assert.ok(bar.titleNeeds <= bar.titleHas, `the title's line ${where}`);
    assert.deepEqual(
      { pauseCut: bar.pauseCut, titleLines: bar.titleLines, pageSideways: bar.pageSideways, frameSideways: bar.frameSideways },
      { pauseCut: false, titleLines: 1, pageSideways: 0, frameSideways: 0 },
      where,
    );
  }
}

for (const run of RUNS) {
  describe(`recording in ${run.locale}, ${run.theme}`, () => {
    test('Pause and Stop stay whole and inside the window at every size', async () => {
      await resize(SIZES[0][1]);
      await reloadPage(
        program,
        'main',
        `localStorage.setItem('orvane.locale', arguments[0]); localStorage.setItem('orvane.theme', arguments[1]);`,
        run.locale,
        run.theme,
      );
      await until(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
      await press('[data-nav="home"]');
      await until(`return document.querySelector('[data-view-frame="home"] [data-action="new-meeting"]')`, 'home');
      await press('[data-view-frame="home"] [data-action="new-meeting"]');
      await until(`return document.querySelector('[data-recording-screen=idle]')`, 'the set-up screen');
      await press('[data-action=start]');
      await until(`return document.querySelector('[data-recording-screen=live]')`, 'the live screen');
      await checkLiveBar(run, 'no-folder');
      // A folder with a long name, picked from the pill.
      await press('[data-folder-pill]');
      await until(`return document.querySelector('[data-folder-option="${FOLDER}"]')`, 'the folder picker');
      await press(`[data-folder-option="${FOLDER}"]`);
      await until(`return document.querySelector('[data-folder-pill] [title]')?.title === ${JSON.stringify(FOLDER_NAME)}`, 'the folder picked');
      await checkLiveBar(run, 'long-folder');
    });

    test('a failed transcription reads in the interface language, the native text below', async () => {
      await press('[data-action=stop]');
      // The stop, the job and both of its failed routes come first; under load that is slow.
      await until(`return document.querySelector('[data-recording-screen=processing] [data-recording-error]')`, 'the failure', 60000);
      const box = await page(
        `const e = document.querySelector('[data-recording-screen=processing] [data-recording-error]');
         const detail = e.querySelector('[data-error-detail]');
         return { line: e.firstChild?.nodeType === 3 ? e.firstChild.textContent : null, detail: detail?.textContent ?? null };`,
      );
      await shot(`failed-${run.locale}-${run.theme}`);
      assert.equal(box.line, run.failure, `the readable line: ${JSON.stringify(box)}`);
      assert.match(box.detail ?? '', /^Transcription failed: .*404.*the recording is kept/, `the native text: ${JSON.stringify(box)}`);
      await press('[data-action=back-home]');
      await until(`return document.querySelector('[data-view-frame="home"]')`, 'home');
    });
  });
}
