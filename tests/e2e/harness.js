// Starts the real program for the suite: a private X server (Xvfb -displayfd), then
// WebKitWebDriver, which launches `orvane --automation` with a throwaway home and data
// folder, and one WebDriver session over its three windows.
//
// The program runs as root in CI. WebKitGTK's 4.1 API runs the web process without its
// bubblewrap sandbox unless the program turns the sandbox on, which orvane does not (its
// web process only ever shows the program's own embedded pages), so nothing like
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is needed.

import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { inflateSync } from 'node:zlib';

import { startPulse } from './pulse.js';

const require = createRequire(import.meta.url);
const { WebDriver, Capabilities } = require('selenium-webdriver');
const http = require('selenium-webdriver/http');

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const binary = process.env.ORVANE_BINARY ?? join(root, 'build', 'orvane');
export const outDir = process.env.ORVANE_E2E_OUT ?? join(root, 'build', 'e2e');

export const seedBinary = process.env.ORVANE_SEED_BINARY ?? join(dirname(binary), 'orvane_e2e_seed');

// Writes a session and database rows into the data folder of `env` (see
// seed/orvane_e2e_seed.cpp for the form of `data`).
export function seed(data, env) {
  const file = join(env.HOME, 'seed.json');
  writeFileSync(file, JSON.stringify(data));
  const run = spawnSync(seedBinary, [file], { env, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`seeding failed: ${run.stderr || run.error}`);
}

// The program's database file under the data folder of the run in `home`.
export function databaseOf(home) {
  const find = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (name === 'orvane.db') return path;
      if (statSync(path).isDirectory()) {
        const inner = find(path);
        if (inner) return inner;
      }
    }
    return null;
  };
  const file = find(join(home, 'data'));
  if (!file) throw new Error('the program made no database');
  return file;
}

export const LABELS = ['main', 'recording-pill', 'meeting-detect'];

function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// Starts Xvfb on the first free display; resolves with the process and ":<n>". The web
// benchmarks run their engine reference on one of these too.
export function startXvfb() {
  return new Promise((ok, fail) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let text = '';
    let log = '';
    xvfb.stderr.on('data', (d) => (log += d));
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) ok({ process: xvfb, display: ':' + text.trim() });
    });
    xvfb.once('error', fail);
    xvfb.once('exit', (code) => fail(new Error(`Xvfb ended (${code}): ${log}`)));
  });
}

// The environment of a run: the X display `display`, every per-user folder inside `home`
// (the runtime folder made), UTC, no Wayland and no session bus; `extra` added last.
export function isolatedEnvironment(display, home, extra = {}) {
  const env = {
    ...process.env,
    DISPLAY: display,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
    TZ: 'UTC',
    ...extra,
  };
  delete env.WAYLAND_DISPLAY;
  delete env.APPDATA;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700, recursive: true });
  return env;
}

// Every process below `pid`, read from /proc.
export function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (let i = -1; i < out.length; i++) {
    const parent = i < 0 ? pid : out[i];
    for (const [child, ppid] of parents) if (ppid === parent) out.push(child);
  }
  return out;
}

// Whether `pid` runs; a zombie counts as gone.
export const running = (pid) => {
  try {
    return !/^\S+ \(.*\) Z/s.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// Resolves once none of `pids` runs, or after `ms`. A run's folder is removed only after
// its processes have gone: one still writing into it makes the removal fail.
export async function waitGone(pids, ms) {
  for (const until = Date.now() + ms; Date.now() < until && pids.some(running); ) {
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitForDriver(url, driver) {
  for (let i = 0; i < 200; i++) {
    if (driver.exitCode !== null) throw new Error('WebKitWebDriver ended with ' + driver.exitCode);
    try {
      const res = await fetch(url + '/status');
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

// The running program: the session, the handle of each window by label and the X display.
// options.home reuses a data folder (a restart); options.env adds variables (the service
// settings file of a fake backend, ORVANE_AUTOMATION_CONFIG); options.seed is handed to
// the seeding tool before the program starts; options.keepHome leaves the folder behind;
// options.binary runs another program file (a copy that an update may replace);
// options.onWindow(label, driver) runs as soon as a window's page is first reached, with
// the driver switched to it.
export async function startProgram(options = {}) {
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'orvane-e2e-'));
  const xvfb = await startXvfb();
  const port = await freePort();
  const env = isolatedEnvironment(xvfb.display, home, options.env);
  if (options.seed) seed(options.seed, env);
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverLog = '';
  driverProcess.stderr.on('data', (d) => (driverLog += d));
  const url = `http://127.0.0.1:${port}`;

  // The program and the web engine's processes outlive the driver for a moment.
  const stop = async (driver) => {
    const programs = descendants(driverProcess.pid);
    if (driver) await driver.quit().catch(() => {});
    driverProcess.kill();
    xvfb.process.kill();
    await waitGone(programs, 10000);
    // The next start on this home must find the data folder free: one copy runs per folder.
    const left = programs.filter(running);
    for (const pid of left) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
    await waitGone(left, 10000);
    if (!options.keepHome) rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  };

  let driver;
  try {
    await waitForDriver(url, driverProcess);
    const caps = new Capabilities();
    caps.set('webkitgtk:browserOptions', { binary: options.binary ?? binary, args: ['--automation'] });
    driver = await WebDriver.createSession(new http.Executor(new http.HttpClient(url)), caps);
    // The main window comes first; the two small ones once its page has loaded.
    const handles = {};
    await driver.wait(
      async () => {
        for (const handle of await driver.getAllWindowHandles()) {
          if (Object.values(handles).includes(handle)) continue;
          await driver.switchTo().window(handle);
          const label = await driver.executeScript('return window.__ORVANE__?.label');
          if (!label) continue;
          handles[label] = handle;
          if (options.onWindow) await options.onWindow(label, driver);
        }
        return LABELS.every((l) => handles[l]);
      },
      // A loaded machine takes well over 20 s to bring up the web processes.
      60000,
      'the three windows',
    );
    return {
      driver,
      handles,
      home,
      display: xvfb.display,
      stop: () => stop(driver),
      log: () => driverLog,
      driverPid: () => driverProcess.pid,
    };
  } catch (e) {
    await stop(driver);
    throw new Error(`${e.message}\n${driverLog}`);
  }
}

// Posts one bridge request from the page of window `label`; resolves with the reply
// object ({ok} or {err}).
export async function post(program, label, request) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles[label]);
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.orvane.postMessage(arguments[0])
       .then((reply) => done(reply), (e) => done({ rejected: String(e) }));`,
    request,
  );
}

// Calls the command `cmd` from the main window's page as the page does and returns its
// answer; a refusal fails the test with the command's name and reply.
export async function invokeOk(program, cmd, args = {}) {
  const reply = await post(program, 'main', { op: 'invoke', cmd, args });
  if (!('ok' in reply)) throw new Error(`${cmd}: ${JSON.stringify(reply)}`);
  return reply.ok;
}

// Runs `script` in the page of window `label`, reloads that page and returns once the new
// page runs: a check made right after location.reload() can still be answered by the old
// page, which is on its way out.
export async function reloadPage(program, label, script = '', ...args) {
  await inPage(program, label, `${script}\nwindow.__e2eStale = true; location.reload();`, ...args);
  await waitFor(async () => {
    try {
      return await inPage(program, label, `return window.__e2eStale !== true && document.readyState !== 'loading'`);
    } catch {
      return false; // between the two documents
    }
  }, `${label}: the reloaded page`, 20000);
}

// Runs `script` (a function body) in the page of window `label`.
export async function inPage(program, label, script, ...args) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles[label]);
  return driver.executeScript(script, ...args);
}

// Waits until `script` gives a truthy value in the page of window `label`.
export async function waitInPage(program, label, script, what, timeoutMs = 10000) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles[label]);
  return driver.wait(() => driver.executeScript(script), timeoutMs, `${label}: ${what}`);
}

// From the shell of the main window, opens the set-up screen (Ctrl+N, pressed again until
// it answers: the shortcut's listener is attached just after the shell is drawn) and starts
// a meeting; resolves once the live screen shows.
export async function startMeetingFromShell(program, ms = 30000) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles.main);
  const wait = (script, what) => driver.wait(() => driver.executeScript(script), ms, `main: ${what}`);
  await wait(`return document.querySelector('main')?.dataset.state === 'app'`, 'the shell');
  await wait(
    `if (document.querySelector('[data-recording-screen=idle]')) return true;
     window.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', ctrlKey: true }));
     return false;`,
    'set-up screen',
  );
  await driver.executeScript(`document.querySelector('[data-action=start]').click()`);
  await wait(`return document.querySelector('[data-recording-screen=live]')`, 'live screen');
}

// Sets the outer size of window `label` and waits until its page has taken it.
export async function resizeWindow(program, label, want) {
  const { driver, handles } = program;
  await driver.switchTo().window(handles[label]);
  await driver.manage().window().setRect(want);
  await waitFor(async () => {
    const got = await inPage(program, label, `return [innerWidth, innerHeight]`);
    return got[0] === want.width && got[1] === want.height;
  }, `a ${want.width}x${want.height} ${label} window`);
}

// A PNG of what window `label` shows. WebKitWebDriver's own screenshot command waits
// forever on a view drawn without compositing (WebKitGTK 2.50), as orvane draws its
// pages; this asks the program for the view's snapshot instead.
export async function screenshot(program, label) {
  const reply = await post(program, label, { op: 'invoke', cmd: 'e2e_screenshot', args: { label } });
  if (!('ok' in reply)) throw new Error(`screenshot of ${label}: ${JSON.stringify(reply)}`);
  return Buffer.from(reply.ok, 'base64');
}

// The pixels of a PNG of 8-bit RGB or RGBA (as the program's snapshots are): resolves
// `at(x, y)` to [r, g, b].
export function pngPixels(png) {
  if (png.subarray(1, 4).toString() !== 'PNG') throw new Error('not a PNG');
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const [depth, colour, , , interlace] = png.subarray(24, 29);
  const channels = { 2: 3, 6: 4 }[colour];
  if (depth !== 8 || !channels || interlace !== 0) throw new Error(`a PNG of depth ${depth}, colour type ${colour}, interlace ${interlace}`);
  const idat = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    if (png.subarray(at + 4, at + 8).toString() === 'IDAT') idat.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  // Each row is filtered against the row above it (PNG filter types 0 to 4).
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? out[y * stride + i - channels] : 0;
      const up = y > 0 ? out[(y - 1) * stride + i] : 0;
      const corner = y > 0 && i >= channels ? out[(y - 1) * stride + i - channels] : 0;
      const paeth = () => {
        const p = left + up - corner;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - corner)];
        return a <= b && a <= c ? left : b <= c ? up : corner;
      };
      const base = [0, left, up, (left + up) >> 1, filter === 4 ? paeth() : 0][filter];
      if (base === undefined) throw new Error(`PNG filter ${filter}`);
      out[y * stride + i] = (row[i] + base) & 0xff;
    }
  }
  return {
    width,
    height,
    at: (x, y) => [...out.subarray(y * stride + x * channels, y * stride + x * channels + 3)],
  };
}

export function ensureOutDir() {
  mkdirSync(outDir, { recursive: true });
  return outDir;
}

// Clicks the element `selectorOrText` names in the page of window `label`: a CSS
// selector, else the button whose text is exactly that.
export async function click(program, label, selectorOrText) {
  return inPage(
    program,
    label,
    `const want = arguments[0];
     const el = document.querySelector(want) ??
       [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === want);
     if (!el) throw new Error('nothing to click: ' + want);
     el.click();`,
    selectorOrText,
  );
}

// Types `value` into the input `selector` names, as React sees typing.
export async function type(program, label, selector, value) {
  return inPage(
    program,
    label,
    `const el = document.querySelector(arguments[0]);
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
     set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    selector,
    value,
  );
}

// Waits (in the test, not the page) until `check` gives a truthy value.
export async function waitFor(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The program signed in as Ana, its automation settings from the fake backend `fake`
// (`settings` passed on to settingsFile), in a home folder of its own named after `name`,
// with the database rows `rows` if given (see seed()). Resolves with { home, program, stop };
// stop() ends the program and removes the home folder, also after a start that failed
// half-way.
export function startSignedIn(fake, name, options = {}) {
  return startSignedInWith(fake, name, options, false);
}

// The same with a private sound server: how the recording and detection tests start.
// Resolves with { pulse, home, program, stop }; stop() ends the sound server too.
export function startSignedInWithPulse(fake, name, options = {}) {
  return startSignedInWith(fake, name, options, true);
}

async function startSignedInWith(fake, name, { settings, env = {}, rows } = {}, withPulse) {
  const started = { pulse: undefined, home: undefined, program: undefined };
  started.stop = async () => {
    await started.program?.stop();
    await started.pulse?.stop();
    if (started.home) rmSync(started.home, { recursive: true, force: true });
  };
  try {
    if (withPulse) started.pulse = await startPulse();
    started.home = mkdtempSync(join(tmpdir(), `orvane-e2e-${name}-`));
    started.program = await startProgram({
      home: started.home,
      keepHome: true,
      env: { ...started.pulse?.env, ORVANE_AUTOMATION_CONFIG: fake.settingsFile(started.home, settings), ...env },
      seed: { session: { user_id: 'user-ana', email: 'ana@example.com', name: 'Ana Lima' }, ...(rows && { rows }) },
    });
  } catch (error) {
    await started.stop();
    throw error;
  }
  return started;
}
