// The texts a Portuguese-speaking user reads where the program refuses a name, counts what
// sign-out would remove, and says what happens to the audio: real windows, real clicks.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startFakeBackend } from './fake_backend.js';
import { click, ensureOutDir, inPage, post, reloadPage, screenshot, startSignedIn, type, waitInPage } from './harness.js';

const MEETING = 'm-texts';
const start = Date.now() - 3600000;
const CONTROL_NAME = 'O nome do contexto não pode ter tabulação, quebra de linha nem outro caractere de controle.';
const CONTROL_TITLE = 'O título não pode ter tabulação, quebra de linha nem outro caractere de controle.';

let fake;
let started;
let program;
const held = []; // folder uploads never answered: the change stays pending

before(async () => {
  fake = await startFakeBackend();
  fake.route('POST', '/v1/folders', (req, res) => held.push(res));
  started = await startSignedIn(fake, 'texts-pt', {
    settings: { analytics: false },
    rows: {
      meetings: [
        { id: MEETING, title: 'Reunião semanal', started_at: start, ended_at: start + 600000, duration_ms: 600000, status: 'done' },
      ],
      transcript_chunks: [{ meeting_id: MEETING, text: 'Bom dia a todos.', start_ms: 1000, end_ms: 3000, speaker: 'you' }],
      summaries: [{ meeting_id: MEETING, summary_text: 'Resumo guardado', model_used: 'seed' }],
    },
  });
  program = started.program;
  await waitInPage(program, 'main', `return document.querySelector('main')?.dataset.state === 'app'`, 'the shell', 60000);
  await reloadPage(program, 'main', `localStorage.setItem('orvane.locale', 'pt');`);
  await waitInPage(program, 'main', `return document.querySelector('[data-view-frame="home"]')`, 'the home page in Portuguese', 30000);
});

after(async () => {
  for (const res of held) res.destroy();
  await started?.stop();
  await fake?.close();
});

const shot = async (name) => writeFileSync(join(ensureOutDir(), `${name}.png`), await screenshot(program, 'main'));
const text = (selector) => inPage(program, 'main', `return document.querySelector(arguments[0])?.textContent ?? null`, selector);
const invoke = async (cmd, args = {}) => {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  assert.ok('ok' in reply, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
};
// Types into the focused name field and presses Enter there.
const enterName = async (selector, name) => {
  await type(program, 'main', selector, name);
  await inPage(
    program,
    'main',
    `document.querySelector(arguments[0]).dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))`,
    selector,
  );
};

test('the home page says where the audio goes and how long it stays', async () => {
  const body = await text('.orv-home-hero p');
  assert.match(body, /o áudio vai pro serviço de transcrição/);
  assert.match(body, /guardado neste computador por 30 dias pra poder transcrever de novo; depois é apagado/);
  assert.doesNotMatch(body, /nada sai/);
  await shot('texts-pt-home');
});

test('a context name with a tab in it is refused with a sentence that names it', async () => {
  await click(program, 'main', '[data-action="new-context"]');
  await waitInPage(program, 'main', `return document.querySelector('[data-context-name]')`, 'the name field');
  await enterName('[data-context-name]', 'Semanal\tsync');
  const alert = await waitInPage(program, 'main', `return document.querySelector('[role=alert]')?.textContent`, 'the refusal');
  assert.equal(alert, CONTROL_NAME);
  await shot('texts-pt-context-name');
  await inPage(
    program,
    'main',
    `document.querySelector('[data-context-name]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))`,
  );
});

test('sign-out counts one unsynced change in the singular', async () => {
  await invoke('create_folder', { name: 'Clientes' });
  await waitInPage(program, 'main', `return document.querySelector('[data-sync-indicator="1"]')`, 'one pending change', 30000);
  await click(program, 'main', '[data-nav="sign-out"]');
  const dialog = await waitInPage(program, 'main', `return document.querySelector('[role=dialog] p')?.textContent`, 'the confirmation');
  assert.equal(dialog, '1 alteração ainda não sincronizou. Sair apaga ela deste computador. Sair mesmo assim?');
  await shot('texts-pt-sign-out');
  await click(program, 'main', 'Cancelar');
  assert.equal(await inPage(program, 'main', `return document.querySelector('main')?.dataset.state`), 'app');
});

test('a template title with a tab in it is refused with a sentence that names it', async () => {
  await click(program, 'main', `[data-meeting-row="${MEETING}"]`);
  await waitInPage(program, 'main', `return document.querySelector('[data-detail=loaded] .orv-tpl-pill')`, 'the template picker', 30000);
  await click(program, 'main', '.orv-tpl-pill');
  await click(program, 'main', '[data-action="manage-templates"]');
  await waitInPage(program, 'main', `return document.querySelector('[data-action="new-template"]')`, 'the template manager');
  await click(program, 'main', '[data-action="new-template"]');
  await type(program, 'main', '[data-field=title]', 'Weekly\tsync');
  await click(program, 'main', '[data-action="save-template"]');
  const footer = await waitInPage(
    program,
    'main',
    `return document.querySelector('.orv-tpl-footer-error')?.textContent || null`,
    'the refusal',
    30000,
  );
  assert.equal(footer, CONTROL_TITLE);
  await shot('texts-pt-template-title');
  // Without typing left to lose the manager closes without asking.
  await type(program, 'main', '[data-field=title]', '');
  await click(program, 'main', '.orv-tpl-close');
  await waitInPage(program, 'main', `return !document.querySelector('[data-dialog="templates"]')`, 'the manager closed');
});

test('the preferences say where the audio goes and how long it stays', async () => {
  await click(program, 'main', '[data-nav="settings"]');
  await click(program, 'main', '[data-nav="preferences"]');
  const privacy = await waitInPage(
    program,
    'main',
    `return [...document.querySelectorAll('p')].map((p) => p.textContent).find((t) => t.includes('serviço de transcrição'))`,
    'the privacy text',
  );
  assert.match(privacy, /fica guardado neste computador por 30 dias pra poder transcrever de novo e depois é apagado/);
  assert.doesNotMatch(privacy, /não guarda|descartado/);
  await inPage(program, 'main', `[...document.querySelectorAll('p')].find((p) => p.textContent.includes('serviço de transcrição')).scrollIntoView({ block: 'center' })`);
  await shot('texts-pt-preferences');
});
