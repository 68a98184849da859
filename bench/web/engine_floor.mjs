// Runs bench/web/engine_floor (the web engine alone, see engine_floor.cpp) for the web
// benchmarks, on an Xvfb display of its own and a throwaway home, as the program runs.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { binary, descendants, isolatedEnvironment, startXvfb, waitGone } from '../../tests/e2e/harness.js';

// Built beside the program: build/bench/engine_floor for build/orvane.
export const floorBinary = process.env.ORVANE_ENGINE_FLOOR ?? join(dirname(binary), 'bench', 'engine_floor');

// The marks of a start traced through ORVANE_STARTUP_TRACE (util/startup_trace.h): a
// map of step to Unix ms, in the order written, and one of step to the process's CPU ms
// by then; a step marked twice keeps its first time.
export function readStartupMarks(file) {
  if (!existsSync(file)) throw new Error(`no start-up marks in ${file}: was the program built with them?`);
  const marks = new Map();
  const cpu = new Map();
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^(.+) (\d+\.\d+) (\d+\.\d+)$/.exec(line);
    if (!m || marks.has(m[1])) continue;
    marks.set(m[1], Number(m[2]));
    cpu.set(m[1], Number(m[3]));
  }
  return { marks, cpu };
}

// Starts `engine_floor <mode>`; resolves with { process, spawnedAt (Unix ms), home,
// stop() } (stop resolves once the floor and its web engine's processes are gone).
// `extraEnv` is added to its environment.
export async function startFloor(mode, extraEnv = {}) {
  if (!existsSync(floorBinary)) throw new Error(`no ${floorBinary}: build the engine_floor target first`);
  const xvfb = await startXvfb();
  const home = mkdtempSync(join(tmpdir(), 'orvane-floor-'));
  const env = isolatedEnvironment(xvfb.display, home, extraEnv);
  const spawnedAt = Date.now();
  const child = spawn(floorBinary, [mode], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const stop = async () => {
    const processes = [child.pid, ...descendants(child.pid)];
    child.kill();
    xvfb.process.kill();
    await waitGone(processes, 10000);
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  };
  return { process: child, spawnedAt, home, stop };
}

// One start of `engine_floor start`: { ms: spawn to its first painted frame,
// navigationMs: spawn to its page's navigation start, marks: its start-up marks }.
export async function floorStart() {
  const trace = join(tmpdir(), `orvane-floor-trace-${process.pid}-${Date.now()}`);
  const floor = await startFloor('start', { ORVANE_STARTUP_TRACE: trace });
  try {
    const line = await new Promise((ok, fail) => {
      let out = '';
      floor.process.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) ok(out.trim());
      });
      floor.process.once('exit', (code) => fail(new Error(`engine_floor ended (${code}) before its page painted`)));
      setTimeout(() => fail(new Error('engine_floor did not paint within 30 s')), 30000);
    });
    const m = /^painted ([\d.]+) ([\d.]+)$/.exec(line);
    if (!m) throw new Error(`engine_floor said "${line}"`);
    return { ms: Number(m[1]) - floor.spawnedAt, navigationMs: Number(m[2]) - floor.spawnedAt, ...readStartupMarks(trace), spawnedAt: floor.spawnedAt };
  } finally {
    await floor.stop();
    rmSync(trace, { force: true });
  }
}
