// A private PulseAudio server for screen tests that record, in the same form as the C++
// tests' server (tests/support/pulse_daemon.h): a default sink "orvane_out" (what programs
// play, the computer's audio), and "orvane_mic_in", whose monitor is remapped into the
// default source "orvane_mic" (the virtual microphone; play into orvane_mic_in to speak).
//
// `startPulse()` resolves with { env, play, hold, stop }: `env` holds what the program
// needs to reach the server (pass it to startProgram's options.env), `play(file, sink)`
// plays a sound file into a sink until it ends or is stopped, `hold(name)` starts a
// recording client that holds the virtual microphone under the executable name `name`
// (as a call application does), and `stop()` ends the server and removes its folder.

import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const DEFAULT_SINK = 'orvane_out';
export const MIC_SINK = 'orvane_mic_in';
export const VIRTUAL_MIC = 'orvane_mic';

function which(program) {
  const run = spawnSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`${program} is not installed (scripts/setup installs it)`);
  return run.stdout.trim();
}

// A child process in its own process group, ended with its group.
function child(argv, env, log) {
  const proc = spawn(argv[0], argv.slice(1), { env, detached: true, stdio: ['ignore', log ?? 'ignore', log ?? 'ignore'] });
  proc.once('error', () => {});
  const end = () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
    return new Promise((ok) => {
      proc.once('exit', () => ok());
      try {
        process.kill(-proc.pid, 'SIGTERM');
      } catch {
        ok();
      }
      setTimeout(() => {
        try {
          process.kill(-proc.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }, 2000).unref();
    });
  };
  return { process: proc, stop: end };
}

export async function startPulse() {
  which('pulseaudio');
  const dir = mkdtempSync(join(tmpdir(), 'orvane-e2e-pulse-'));
  const home = join(dir, 'home');
  mkdirSync(join(home, '.config', 'pulse'), { recursive: true });
  writeFileSync(join(dir, 'client.conf'), 'autospawn = no\n');
  const socket = join(dir, 'native');
  writeFileSync(
    join(dir, 'server.pa'),
    [
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      `load-module module-null-sink sink_name=${DEFAULT_SINK} rate=48000 channels=2`,
      `load-module module-null-sink sink_name=${MIC_SINK} rate=44100 channels=1`,
      `load-module module-remap-source source_name=${VIRTUAL_MIC} master=${MIC_SINK}.monitor channels=2 channel_map=front-left,front-right master_channel_map=mono,mono`,
      `set-default-sink ${DEFAULT_SINK}`,
      `set-default-source ${VIRTUAL_MIC}`,
      '',
    ].join('\n'),
  );
  const server = `unix:${socket}`;
  const env = {
    PULSE_SERVER: server,
    PULSE_CLIENTCONFIG: join(dir, 'client.conf'),
    PULSE_COOKIE: join(home, '.config', 'pulse', 'cookie'),
  };
  const childEnv = { ...process.env, ...env };
  const logFile = join(dir, 'daemon.log');
  const log = openSync(logFile, 'a');
  const daemon = child(
    [
      'pulseaudio', '--daemonize=no', '--exit-idle-time=-1', '-n', '-F', join(dir, 'server.pa'),
      '--use-pid-file=no', '--realtime=no', '--high-priority=no', '--log-target=stderr', '--log-level=error',
    ],
    { ...childEnv, HOME: home, XDG_RUNTIME_DIR: dir },
    log,
  );
  const clients = [];
  const stop = async () => {
    await Promise.all(clients.map((c) => c.stop()));
    await daemon.stop();
    rmSync(dir, { recursive: true, force: true });
  };

  for (let i = 0; ; i++) {
    if (existsSync(socket) && spawnSync('pactl', [`--server=${server}`, 'info'], { env: childEnv }).status === 0) break;
    if (daemon.process.exitCode !== null || i >= 200) {
      const text = existsSync(logFile) ? readFileSync(logFile, 'utf8') : '';
      await stop();
      throw new Error(`pulseaudio did not start: ${text}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }

  // Plays `file` into `sink`; the handle's stop() ends it early.
  const play = (file, sink) => {
    const c = child(['paplay', `--server=${server}`, '-d', sink, file], childEnv);
    clients.push(c);
    return c;
  };

  // A recording client on the virtual microphone, run as an executable called `name`
  // (a copy of pacat), so that the program sees a call application holding the mic.
  const hold = (name) => {
    const exe = join(dir, name);
    if (!existsSync(exe)) copyFileSync(which('pacat'), exe, 0);
    spawnSync('chmod', ['755', exe]);
    const c = child([exe, '--record', `--server=${server}`, '-d', VIRTUAL_MIC], childEnv);
    clients.push(c);
    return c;
  };

  return { env, server, play, hold, stop };
}
