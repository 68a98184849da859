// Runs bench/web/engine_floor (the web engine alone, see engine_floor.cpp) for the web
// benchmarks, on an Xvfb display of its own and a throwaway home, as the program runs.

import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { binary, descendants, isolatedEnvironment, startXvfb, waitGone } from '../../tests/e2e/harness.js';

// Built beside the program: build/bench/engine_floor for build/orvane.
export const floorBinary = process.env.ORVANE_ENGINE_FLOOR ?? join(dirname(binary), 'bench', 'engine_floor');

// Starts `engine_floor <mode>`; resolves with { process, spawnedAt (Unix ms), home,
// stop() } (stop resolves once the floor and its web engine's processes are gone).
export async function startFloor(mode) {
  if (!existsSync(floorBinary)) throw new Error(`no ${floorBinary}: build the engine_floor target first`);
  const xvfb = await startXvfb();
  const home = mkdtempSync(join(tmpdir(), 'orvane-floor-'));
  const spawnedAt = Date.now();
  const child = spawn(floorBinary, [mode], { env: isolatedEnvironment(xvfb.display, home), stdio: ['ignore', 'pipe', 'ignore'] });
  const stop = async () => {
    const processes = [child.pid, ...descendants(child.pid)];
    child.kill();
    xvfb.process.kill();
    await waitGone(processes, 10000);
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  };
  return { process: child, spawnedAt, home, stop };
}

// Milliseconds from the spawn of `engine_floor start` to its first painted frame.
export async function floorStartMs() {
  const floor = await startFloor('start');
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
    const painted = Number(/^painted (\d+)$/.exec(line)?.[1]);
    if (!painted) throw new Error(`engine_floor said "${line}"`);
    return painted - floor.spawnedAt;
  } finally {
    await floor.stop();
  }
}
