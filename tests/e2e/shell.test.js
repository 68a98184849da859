// The desktop shell end to end: the real program's three windows, the bridge from each of
// their pages, channels, events between windows, window operations and the limits on
// what a page may do.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { LABELS, ensureOutDir, inPage, post, screenshot, startProgram, waitInPage } from './harness.js';

let program;

before(async () => {
  program = await startProgram();
});

after(async () => {
  await program?.stop();
});

// Records what the native side delivers to this page, then hands it on to the receivers
// the page had installed before it. A page installs none where one is already there, so
// a receiver the page would install later is left out: these tests need only what they
// record.
const RECORDERS = `
  if (!window.__e2e) {
    window.__e2e = { channel: [], events: [] };
    const channel = window.__orvane_channel;
    window.__orvane_channel = (id, seq, payload, end) => {
      window.__e2e.channel.push([id, seq, payload, end === true]);
      channel?.(id, seq, payload, end);
    };
    const event = window.__orvane_event;
    window.__orvane_event = (name, id, payload) => {
      window.__e2e.events.push([name, id, payload]);
      event?.(name, id, payload);
    };
  }`;

describe('windows', () => {
  test('the main window and the two hidden windows exist, each with its page', async () => {
    assert.deepEqual(Object.keys(program.handles).sort(), [...LABELS].sort());
    const urls = {};
    for (const label of LABELS) {
      urls[label] = await inPage(program, label, 'return location.href');
    }
    assert.deepEqual(urls, {
      main: 'orvane://app/index.html',
      'recording-pill': 'orvane://app/pill.html?window=pill',
      'meeting-detect': 'orvane://app/detect.html?window=detect',
    });
    // The scheme is registered secure: the pages are a secure context.
    assert.equal(await inPage(program, 'main', 'return window.isSecureContext'), true);
  });

  test('the two small windows start hidden; show and hide from a page change that', async () => {
    for (const label of ['recording-pill', 'meeting-detect']) {
      assert.equal(await inPage(program, label, 'return document.visibilityState'), 'hidden', label);
    }
    assert.deepEqual(await post(program, 'main', { op: 'window', action: 'show', label: 'recording-pill' }), {
      ok: null,
    });
    await waitInPage(program, 'recording-pill', "return document.visibilityState === 'visible'", 'shown');
    // The pill's inner size is fixed.
    assert.deepEqual(await inPage(program, 'recording-pill', 'return [innerWidth, innerHeight]'), [200, 64]);
    // A page's own window by default.
    assert.deepEqual(await post(program, 'recording-pill', { op: 'window', action: 'hide' }), { ok: null });
    await waitInPage(program, 'recording-pill', "return document.visibilityState === 'hidden'", 'hidden');
  });
});

describe('recording pill', () => {
  test('pill_show with the main window unfocused shows the pill at the top right', async () => {
    // Hiding the main window takes its focus away.
    assert.deepEqual(await post(program, 'main', { op: 'window', action: 'hide' }), { ok: null });
    await waitInPage(program, 'main', 'return !document.hasFocus()', 'the main window unfocused');
    assert.deepEqual(await post(program, 'main', { op: 'invoke', cmd: 'pill_show', args: {} }), { ok: null });
    await waitInPage(program, 'recording-pill', "return document.visibilityState === 'visible'", 'shown');
    // The X server is 1920 pixels wide at scale 1: 12 from the right edge, 44 from the top.
    assert.deepEqual(await inPage(program, 'recording-pill', 'return [screenX, screenY, innerWidth, innerHeight]'), [
      1708, 44, 200, 64,
    ]);
    assert.deepEqual(await post(program, 'main', { op: 'invoke', cmd: 'pill_hide', args: {} }), { ok: null });
    await waitInPage(program, 'recording-pill', "return document.visibilityState === 'hidden'", 'hidden');
    assert.deepEqual(await post(program, 'recording-pill', { op: 'invoke', cmd: 'pill_open_main', args: {} }), {
      ok: null,
    });
    await waitInPage(program, 'main', "return document.visibilityState === 'visible'", 'the main window back');
  });
});

describe('screenshot', () => {
  test('the main window is drawn at its size', async () => {
    const png = await screenshot(program, 'main');
    writeFileSync(join(ensureOutDir(), 'main.png'), png);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    // Width and height stand in the PNG header at bytes 16 and 20.
    const size = [png.readUInt32BE(16), png.readUInt32BE(20)];
    assert.deepEqual(size, await inPage(program, 'main', 'return [innerWidth, innerHeight]'));
  });
});

describe('commands', () => {
  test('every page gets answers, the not-found error and the version', async () => {
    for (const label of LABELS) {
      assert.deepEqual(await post(program, label, { op: 'invoke', cmd: 'host_platform', args: {} }), {
        ok: 'windows',
      });
      assert.deepEqual(await post(program, label, { op: 'invoke', cmd: 'no_such_command', args: {} }), {
        err: 'Command no_such_command not found',
      });
      assert.deepEqual(await post(program, label, { op: 'app_version' }), { ok: '0.1.28' });
    }
  });

  test('a malformed call gets an error, not silence', async () => {
    assert.deepEqual(await post(program, 'main', { op: 'invoke', args: {} }), {
      err: 'request invoke: `cmd` is missing or mistyped',
    });
    assert.deepEqual(await post(program, 'main', { nothing: true }), { err: 'malformed request' });
  });
});

describe('channels', () => {
  test('messages delivered last first carry their numbers, the end mark the next one', async () => {
    await inPage(program, 'main', RECORDERS + 'window.__e2e.channel.length = 0;');
    const reply = await post(program, 'main', {
      op: 'invoke',
      cmd: 'e2e_channel_scrambled',
      args: { onCapture: '__CHANNEL__:7001', count: 4 },
    });
    assert.deepEqual(reply, { ok: null });
    const got = await waitInPage(
      program,
      'main',
      'return window.__e2e.channel.length === 5 && window.__e2e.channel',
      'five deliveries',
    );
    assert.deepEqual(got, [
      [7001, 4, null, true],
      [7001, 3, { n: 3 }, false],
      [7001, 2, { n: 2 }, false],
      [7001, 1, { n: 1 }, false],
      [7001, 0, { n: 0 }, false],
    ]);
  });

  test('messages sent from another thread are numbered in sending order and end once', async () => {
    await inPage(program, 'recording-pill', RECORDERS + 'window.__e2e.channel.length = 0;');
    const count = 200;
    const reply = await post(program, 'recording-pill', {
      op: 'invoke',
      cmd: 'e2e_channel_burst',
      args: { onCapture: '__CHANNEL__:7002', count },
    });
    assert.deepEqual(reply, { ok: null });
    const got = await waitInPage(
      program,
      'recording-pill',
      'return window.__e2e.channel.some((m) => m[3]) && window.__e2e.channel',
      'the end mark',
    );
    // Sorted by number, the messages are the sent ones in order, then one end mark.
    const bySeq = [...got].sort((a, b) => a[1] - b[1]);
    const expected = Array.from({ length: count }, (_, n) => [7002, n, { n }, false]);
    expected.push([7002, count, null, true]);
    assert.deepEqual(bySeq, expected);
  });

  test('a channel the command does not keep ends when the call does', async () => {
    await inPage(program, 'main', RECORDERS + 'window.__e2e.channel.length = 0;');
    // The call is refused before its body runs; the channel passed along ends with it.
    assert.deepEqual(
      await post(program, 'main', { op: 'invoke', cmd: 'retranscribe_meeting', args: { onCapture: '__CHANNEL__:7003' } }),
      { err: 'invalid args `meetingId` for command `retranscribe_meeting`: command retranscribe_meeting missing required key meetingId' },
    );
    const got = await waitInPage(program, 'main', 'return window.__e2e.channel.length > 0 && window.__e2e.channel', 'end');
    assert.deepEqual(got, [[7003, 0, null, true]]);
  });
});

describe('events', () => {
  test('an event sent to a window reaches that window only', async () => {
    const ids = {};
    for (const label of LABELS) {
      await inPage(program, label, RECORDERS + 'window.__e2e.events.length = 0;');
      const reply = await post(program, label, { op: 'listen', event: 'e2e-ping' });
      assert.equal(typeof reply.ok, 'number', label);
      ids[label] = reply.ok;
    }
    // Deliveries to one page keep their order, so once the last event has reached each
    // window, an earlier one addressed to it would have arrived too.
    const sends = [
      ['main', 'recording-pill', { n: 1 }],
      ['recording-pill', 'main', { n: 2 }],
      ['meeting-detect', 'main', { n: 3 }],
      ['main', 'meeting-detect', { n: 4 }],
      ['main', 'recording-pill', { n: 5 }],
    ];
    for (const [from, target, payload] of sends) {
      assert.deepEqual(await post(program, from, { op: 'emit_to', target, event: 'e2e-ping', payload }), { ok: null });
    }
    const last = { main: 3, 'recording-pill': 5, 'meeting-detect': 4 };
    const got = {};
    for (const label of LABELS) {
      got[label] = await waitInPage(
        program,
        label,
        `const e = window.__e2e.events; return e.length && e[e.length - 1][2].n === ${last[label]} && e`,
        'the last event',
      );
    }
    assert.deepEqual(got, {
      main: [
        ['e2e-ping', ids.main, { n: 2 }],
        ['e2e-ping', ids.main, { n: 3 }],
      ],
      'recording-pill': [
        ['e2e-ping', ids['recording-pill'], { n: 1 }],
        ['e2e-ping', ids['recording-pill'], { n: 5 }],
      ],
      'meeting-detect': [['e2e-ping', ids['meeting-detect'], { n: 4 }]],
    });
  });

  test('after unlisten the window hears nothing more of that event', async () => {
    await inPage(program, 'main', RECORDERS + 'window.__e2e.events.length = 0;');
    const gone = await post(program, 'main', { op: 'listen', event: 'e2e-gone' });
    const kept = await post(program, 'main', { op: 'listen', event: 'e2e-kept' });
    assert.deepEqual(await post(program, 'main', { op: 'unlisten', event: 'e2e-gone', id: gone.ok }), { ok: null });
    await post(program, 'recording-pill', { op: 'emit_to', target: 'main', event: 'e2e-gone', payload: 1 });
    await post(program, 'recording-pill', { op: 'emit_to', target: 'main', event: 'e2e-kept', payload: 2 });
    const got = await waitInPage(program, 'main', 'return window.__e2e.events.length && window.__e2e.events', 'kept');
    assert.deepEqual(got, [['e2e-kept', kept.ok, 2]]);
  });
});

describe('dragging', () => {
  test('start_dragging while a button is held on the window, and without one', async () => {
    const { driver } = program;
    await driver.switchTo().window(program.handles.main);
    const body = await driver.findElement({ css: 'body' });
    await driver.actions().move({ origin: body }).press().perform();
    assert.deepEqual(await post(program, 'main', { op: 'window', action: 'start_dragging' }), { ok: null });
    await driver.actions().release().perform();
    // Released already: there is nothing to drag, which is no error.
    assert.deepEqual(await post(program, 'main', { op: 'window', action: 'start_dragging' }), { ok: null });
  });
});

describe('limits', () => {
  test('window operations beyond hide, show and dragging are refused', async () => {
    assert.deepEqual(await post(program, 'main', { op: 'window', action: 'close' }), {
      err: 'Command plugin:window|close not allowed by ACL',
    });
    assert.deepEqual(await post(program, 'main', { op: 'window', action: 'show', label: 'nowhere' }), {
      err: 'no window with label nowhere',
    });
  });

  test('the opener refuses every scheme but http, https and mailto', async () => {
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'tel:+15550100', 'orvane://app/index.html']) {
      assert.deepEqual(await post(program, 'main', { op: 'open_url', url }), { err: `Not allowed to open url ${url}` }, url);
    }
  });

  test('the page cannot leave the application, not by script and not by a link', async () => {
    await inPage(
      program,
      'main',
      `const a = document.createElement('a');
       a.href = 'data:text/html,<p>elsewhere</p>';
       a.id = 'e2e-link';
       document.body.append(a);
       a.click();
       a.remove();
       location.href = 'file:///etc/hostname';`,
    );
    // Requests are answered in order after the navigations were decided.
    assert.deepEqual(await post(program, 'main', { op: 'app_version' }), { ok: '0.1.28' });
    assert.equal(await inPage(program, 'main', 'return location.href'), 'orvane://app/index.html');
    assert.equal(await inPage(program, 'main', "return window.__ORVANE__.label"), 'main');
  });

  test('no frame loads inside a page, not even one of the application', async () => {
    await inPage(
      program,
      'main',
      `window.__e2e_frames = { frames: [], loaded: 0 };
       for (const src of ['orvane://app/index.html?window=pill', 'data:text/html,<p>x</p>']) {
         const f = document.createElement('iframe');
         f.onload = () => window.__e2e_frames.loaded++;
         f.src = src;
         document.body.append(f);
         window.__e2e_frames.frames.push(f);
       }`,
    );
    await waitInPage(program, 'main', 'return window.__e2e_frames.loaded === 2', 'both frames settled');
    const inside = await inPage(
      program,
      'main',
      `return window.__e2e_frames.frames.map((f) => {
         let doc = null;
         try { doc = f.contentDocument; } catch { return 'cross-origin document'; }
         if (!doc) return 'no document';
         return doc.location.href + (doc.defaultView.__ORVANE__ ? ' with the bridge globals' : '');
       });`,
    );
    await inPage(program, 'main', 'for (const f of window.__e2e_frames.frames) f.remove();');
    for (const where of inside) assert.ok(where === 'about:blank' || where === 'no document', where);
  });
});
