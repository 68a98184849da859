// Update check and install end to end: a local update server offers a new version signed
// with a key this test makes; the real program finds it by itself, shows it in the sidebar,
// refuses tampered, foreign and older packages, and on a click replaces its own program
// file and restarts into the new version.
//
// The program runs from a copy in a folder of its own, so the install replaces the copy.
// The "new version" is that copy with its version text changed from 0.1.28 to 0.1.29: the
// restarted program then announces itself as 0.1.29 (its log's start line and the
// user agent of its next update check), which only the new file can do.

import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { binary, ensureOutDir, inPage, post, reloadPage, screenshot, startProgram } from './harness.js';
import { startFakeBackend } from './fake_backend.js';

const OLD = '0.1.28';
const NEW = '0.1.29';
// A meeting whose summary the restart test has made again while it asks to restart.
const MEETING = 'meeting-update-1';
const MEETING_START = Date.UTC(2026, 11, 14, 9, 0);

// A minisign key of this test: the public-key file and a signer of minisign's prehashed form.
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyId = randomBytes(8);
  const file = `untrusted comment: minisign public key\n${Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64')}\n`;
  return {
    pubkey: Buffer.from(file).toString('base64'),
    sign(content, trustedComment) {
      const hash = createHash('blake2b512').update(content).digest();
      const sig = sign(null, hash, privateKey);
      const global = sign(null, Buffer.concat([sig, Buffer.from(trustedComment)]), privateKey);
      return (
        'untrusted comment: signature from the e2e key\n' +
        Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64') +
        `\ntrusted comment: ${trustedComment}\n${global.toString('base64')}\n`
      );
    },
  };
}

// Every occurrence of the version text replaced by one of the same length.
function withVersion(bytes, from, to) {
  const out = Buffer.from(bytes);
  const needle = Buffer.from(from);
  let n = 0;
  for (let at = out.indexOf(needle); at >= 0; at = out.indexOf(needle, at + needle.length)) {
    out.write(to, at, 'latin1');
    n++;
  }
  assert.ok(n > 0, `the program holds no "${from}"`);
  return out;
}

// The update server: a manifest and package files the test swaps; every request recorded.
function startUpdateServer() {
  const files = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push({ path: req.url, agent: req.headers['user-agent'] });
    const file = files.get(req.url);
    if (!file) {
      res.writeHead(404).end();
    } else if (file.redirect) {
      res.writeHead(302, { Location: file.redirect }).end();
    } else {
      res.writeHead(200, { 'Content-Type': file.type, 'Content-Length': file.body.length }).end(file.body);
    }
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => {
      const origin = `http://127.0.0.1:${server.address().port}`;
      ok({
        origin,
        requests,
        put: (path, body, type = 'application/octet-stream') => files.set(path, { body, type }),
        redirect: (path, to) => files.set(path, { redirect: to }),
        manifest(version, path, signature) {
          const text = JSON.stringify({
            version,
            notes: 'e2e',
            pub_date: '2026-12-15T10:00:00Z',
            platforms: { 'linux-x86_64': { url: origin + path, signature: Buffer.from(signature).toString('base64') } },
          });
          files.set('/latest.json', { body: Buffer.from(text), type: 'application/json' });
        },
        close: () => new Promise((done) => server.close(done)),
      });
    }),
  );
}

async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

let fake, updates, program, dir, home, key, appFile, newProgram;

const pill = () => inPage(program, 'main', `const b = document.querySelector('[data-update-pill]'); return b && [b.dataset.updatePill, b.textContent, b.title]`);
const shot = async (name) => writeFileSync(join(ensureOutDir(), `update-${name}.png`), await screenshot(program, 'main'));
const leftovers = () => readdirSync(dir).filter((f) => f.startsWith('.orvane.update-'));
const logText = () => {
  const log = join(home, 'data', 'com.orvane.app', 'orvane.log');
  return existsSync(log) ? readFileSync(log, 'utf8') : '';
};

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'orvane-e2e-update-app-'));
  home = mkdtempSync(join(tmpdir(), 'orvane-e2e-update-'));
  appFile = join(dir, 'orvane');
  copyFileSync(binary, appFile);
  chmodSync(appFile, 0o755);
  newProgram = withVersion(readFileSync(binary), OLD, NEW);

  key = minisignKey();
  updates = await startUpdateServer();
  updates.put('/orvane-0.1.29', newProgram);
  updates.manifest(NEW, '/orvane-0.1.29', key.sign(newProgram, `timestamp:1765792800\tfile:orvane-${NEW}-linux-x86_64`));

  fake = await startFakeBackend();
  const settings = JSON.parse(readFileSync(fake.settingsFile(home, { analytics: false }), 'utf8'));
  settings.page = { update_endpoint: updates.origin + '/latest.json', download_page: 'https://orvane.app/download' };
  settings.updater = { pubkey: key.pubkey };
  const settingsFile = join(home, 'services.json');
  writeFileSync(settingsFile, JSON.stringify(settings));
  program = await startProgram({
    home,
    keepHome: true,
    binary: appFile,
    env: { ORVANE_AUTOMATION_CONFIG: settingsFile },
    seed: {
      session: { user_id: 'u-update', email: 'ana@example.com', name: 'Ana Lima' },
      rows: {
        meetings: [{ id: MEETING, title: 'Planning', started_at: MEETING_START, ended_at: MEETING_START + 60000, duration_ms: 60000, status: 'done', device_id: 'seed', client_updated_at: MEETING_START }],
        transcript_chunks: [{ meeting_id: MEETING, text: 'We ship on Friday.', start_ms: 1000, end_ms: 3000, speaker: 'you' }],
        summaries: [{ meeting_id: MEETING, summary_text: '## Plan\n\n- Ship on Friday', model_used: 'seed' }],
      },
    },
  });
});

after(async () => {
  await program?.stop();
  // The restarted program is the same process the driver started; make sure it is gone.
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === appFile) process.kill(Number(pid), 'SIGKILL');
    } catch {
      // not ours, or gone
    }
  }
  await fake?.close();
  await updates?.close();
  rmSync(dir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
});

describe('update', () => {
  test('the sidebar shows the version, then the update found 10 s after start', async () => {
    // "v…" until the version has arrived.
    const [status, label] = await until('the pill with the version', async () => {
      const p = await pill();
      return p?.[1] !== 'v…' && p;
    }, 20000);
    assert.equal(status, 'idle');
    assert.equal(label, `v${OLD}`);
    await shot('pill-idle-light');
    const [, readyLabel, title] = await until('the update to be ready', async () => {
      const p = await pill();
      return p?.[0] === 'ready' && p;
    });
    assert.equal(readyLabel, 'Update available');
    assert.equal(title, `Orvane ${NEW} is ready. Click to restart and update`);
    assert.deepEqual(
      updates.requests.map((r) => r.path),
      ['/latest.json', '/orvane-0.1.29'],
    );
    assert.equal(updates.requests[0].agent, `Orvane/${OLD}`);
    // Downloaded beside the program, readable by its owner only; the program is unchanged.
    const [file] = leftovers();
    assert.ok(file, 'the download beside the program');
    assert.equal(statSync(join(dir, file)).mode & 0o777, 0o600);
    assert.ok(readFileSync(appFile).equals(readFileSync(binary)));
    await shot('pill-ready-light');
  });

  test('tampered, foreign, mislabelled, redirected and older packages are refused', async () => {
    const small = Buffer.from('#!/bin/sh\necho not orvane\n');
    const cases = [
      ['tampered package', () => {
        updates.put('/bad', Buffer.concat([small, Buffer.from('x')]));
        updates.manifest('0.2.0', '/bad', key.sign(small, 'file:orvane-0.2.0-linux-x86_64'));
      }, 'does not verify'],
      ['signed by another key', () => {
        updates.put('/bad', small);
        updates.manifest('0.2.0', '/bad', minisignKey().sign(small, 'file:orvane-0.2.0-linux-x86_64'));
      }, 'another key'],
      ['an older package offered as newer', () => {
        updates.put('/bad', small);
        updates.manifest('0.2.0', '/bad', key.sign(small, 'file:orvane-0.1.20-linux-x86_64'));
      }, 'does not name version 0.2.0'],
      ['a redirect to plain http', () => {
        updates.put('/plain', small);
        updates.redirect('/bad', updates.origin + '/plain');
        updates.manifest('0.2.0', '/bad', key.sign(small, 'file:orvane-0.2.0-linux-x86_64'));
      }, 'redirect refused'],
    ];
    for (const [name, arrange, error] of cases) {
      arrange();
      const found = await post(program, 'main', { op: 'updater_check' });
      assert.equal(found.ok?.version, '0.2.0', name);
      const downloaded = await post(program, 'main', { op: 'updater_download', rid: found.ok.rid });
      assert.ok(String(downloaded.err).includes(error), `${name}: ${JSON.stringify(downloaded)}`);
    }
    assert.ok(!updates.requests.some((r) => r.path === '/plain'), 'the plain http address was never asked');

    // An older version is not offered at all.
    updates.put('/old', small);
    updates.manifest('0.1.27', '/old', key.sign(small, 'file:orvane-0.1.27-linux-x86_64'));
    assert.deepEqual(await post(program, 'main', { op: 'updater_check' }), { ok: null });
    assert.ok(!updates.requests.some((r) => r.path === '/old'));

    // Only the good download is left, and the program file is still the old one.
    assert.equal(leftovers().length, 1);
    assert.ok(readFileSync(appFile).equals(readFileSync(binary)));
  });

  test('dark palette: the same states', async () => {
    updates.manifest(NEW, '/orvane-0.1.29', key.sign(newProgram, `timestamp:1765792800\tfile:orvane-${NEW}-linux-x86_64`));
    await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', 'dark');`);
    await until('the pill after reload', async () => (await pill())?.[1] === `v${OLD}`, 20000);
    await shot('pill-idle-dark');
    await until('the update to be ready again', async () => (await pill())?.[0] === 'ready');
    await shot('pill-ready-dark');
  });

  test('an install that fails says so in the pill', async () => {
    // The program's place is taken by a folder that is not empty, so the rename fails.
    const aside = appFile + '.aside';
    renameSync(appFile, aside);
    mkdirSync(join(appFile, 'x'), { recursive: true });
    try {
      await inPage(program, 'main', `document.querySelector('[data-update-pill]').click()`);
      const [, label, title] = await until('the failure', async () => {
        const p = await pill();
        return p?.[0] === 'installError' && p;
      }, 20000);
      assert.equal(label, 'Update failed');
      assert.equal(title, "Couldn't install the update. Download it from https://orvane.app/download");
      await shot('pill-failed-dark');
    } finally {
      rmSync(appFile, { recursive: true, force: true });
      renameSync(aside, appFile);
    }
    // The package is still there for another try.
    assert.equal(leftovers().length, 1);
    await reloadPage(program, 'main', `localStorage.setItem('orvane.theme', 'light');`);
    await until('the update to be ready again', async () => (await pill())?.[0] === 'ready');
  });

  test('the restart waits while a summary is being made', async () => {
    let release;
    const held = new Promise((ok) => { release = ok; });
    fake.route('POST', '/v1/summarize', async (req, res) => {
      await held;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ summary_text: '## Plan\n\n- Ship on Monday', action_items: [], title: null, model_used: 'fake' }));
    });
    const starts = (logText().match(/\[orvane\] started /g) ?? []).length;
    try {
      await inPage(program, 'main',
        `window.__e2eSummary = window.webkit.messageHandlers.orvane.postMessage({ op: 'invoke', cmd: 'generate_summary', args: { meetingId: arguments[0], onCapture: '__CHANNEL__:7101' } })
           .then((r) => JSON.stringify(r), (e) => String(e));`,
        MEETING);
      await until('the summary request', async () => {
        if (fake.requests.some((r) => r.path === '/v1/summarize')) return true;
        const early = await inPage(program, 'main', `return window.__e2eDone ?? (window.__e2eSummary.then((t) => { window.__e2eDone = t; }), null)`);
        if (early) throw new Error(`generate_summary answered before its request: ${early}`);
        return false;
      }, 20000);
      const reply = await post(program, 'main', { op: 'restart' });
      assert.deepEqual(reply, { err: 'Cannot restart while a summary is being made' });
      // The same program still runs and answers.
      assert.equal((logText().match(/\[orvane\] started /g) ?? []).length, starts);
      assert.deepEqual(await post(program, 'main', { op: 'invoke', cmd: 'summary_in_flight', args: { meetingId: MEETING } }), { ok: true });
    } finally {
      release();
    }
    await until('the summary to be made', async () =>
      (await post(program, 'main', { op: 'invoke', cmd: 'summary_in_flight', args: { meetingId: MEETING } })).ok === false, 20000);
  });

  test('a click installs the new version and the program restarts as it', async () => {
    const before = (logText().match(/\[orvane\] started /g) ?? []).length;
    const checksBefore = updates.requests.length;
    // The program goes away with the click; the driver's session may go with it.
    await inPage(program, 'main', `document.querySelector('[data-update-pill]').click()`).catch(() => {});
    await until('the program file to be replaced', () => readFileSync(appFile).equals(newProgram), 30000);
    assert.equal(statSync(appFile).mode & 0o777, 0o755);
    // The restarted program names the new version when it starts and when it next checks.
    // That check comes 10 s after its main page is up, and a cold start under load takes
    // a good part of a minute (40 s from the start line to the check at load 60 on 8
    // cores): the waits allow what a whole start may take.
    const restart = 180000;
    await until('the restarted program to log its start', () =>
      (logText().match(/\[orvane\] started .* v0\.1\.29\n/g) ?? []).length >= 1 &&
      (logText().match(/\[orvane\] started /g) ?? []).length > before, restart);
    const check = await until('the restarted program to check for updates', () =>
      updates.requests.slice(checksBefore).find((r) => r.path === '/latest.json'), restart);
    assert.equal(check.agent, `Orvane/${NEW}`);
    // It found nothing newer than itself and downloaded nothing.
    await new Promise((r) => setTimeout(r, 1000));
    assert.ok(!updates.requests.slice(checksBefore).some((r) => r.path === '/orvane-0.1.29'));
    assert.deepEqual(leftovers(), []);
  });
});
